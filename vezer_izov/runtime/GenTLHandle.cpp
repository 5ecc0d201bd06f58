#include "vezer_izov/runtime/GenTLHandle.h"

#include <exception>
#include <new>

#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// True while the object is destroyed because its construction failed: either the exception is still
// unwinding out of a constructor, or the owner caught an allocation failure and is freeing the object in
// its handler (a SmartPointer whose count block could not be allocated).
bool ConstructionAbandoned() noexcept {
  if (std::uncaught_exceptions() > 0) return true;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace

GenTLHandle::GenTLHandle() : lock_(std::make_unique<CriticalSection>()) {}

GenTLHandle::~GenTLHandle() {
  if (!fully_constructed_ && !ConstructionAbandoned()) AssertionFailed("fully_constructed", __FILE__, __LINE__);
}

std::string GenTLHandle::GetUniqueID() const { return GetID(); }

GC_ERROR GenTLHandle::OnOpen() { return GC_ERR_SUCCESS; }
GC_ERROR GenTLHandle::OnClose() { return GC_ERR_SUCCESS; }
void GenTLHandle::OnMarkedInaccessible() {}
void GenTLHandle::OnFinishConstruction() {}

void GenTLHandle::FinishConstruction() {
  ScopedLock guard(*lock_);
  GENTL_ASSERT(!fully_constructed_);
  if (!fully_constructed_) {
    OnFinishConstruction();
    fully_constructed_ = true;
  }
}

GC_ERROR GenTLHandle::Open() {
  ScopedLock guard(*lock_);
  GENTL_ASSERT_TEXT(fully_constructed_, "fully_constructed");
  const GC_ERROR result = OnOpen();
  if (result == GC_ERR_SUCCESS) is_open_ = true;
  return result;
}

GC_ERROR GenTLHandle::Close() {
  ScopedLock guard(*lock_);
  is_open_ = false;
  const GC_ERROR result = OnClose();
  if (restore_access_on_close_) inaccessible_ = false;
  restore_access_on_close_ = false;
  return result;
}

bool GenTLHandle::IsOpen() const {
  ScopedLock guard(*lock_);
  return is_open_;
}

bool GenTLHandle::IsInaccessible() const {
  ScopedLock guard(*lock_);
  return inaccessible_;
}

void GenTLHandle::MarkInaccessible() {
  ScopedLock guard(*lock_);
  inaccessible_ = true;
  OnMarkedInaccessible();
}

void GenTLHandle::MarkAccessible() {
  ScopedLock guard(*lock_);
  if (!inaccessible_) return;
  if (is_open_)
    restore_access_on_close_ = true;
  else
    inaccessible_ = false;
}

}  // namespace GenTLCore
