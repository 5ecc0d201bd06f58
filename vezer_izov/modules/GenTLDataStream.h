#pragma once
// The data stream module: the object behind a DS handle.  It keeps the consumer's announced buffers, the
// input queue of buffers waiting for data, the stream's own auxiliary buffers and the output queue (its
// new-buffer event), and moves buffers between them, the product's acquisition engine and the consumer.
//
// Where an announced consumer buffer is, by its flags:
//   idle              not queued, not scheduled   only in the announced pool
//   waiting           queued, not scheduled       the input queue (queued_pool)
//   in the engine     queued and scheduled        the engine's own list
//   awaiting delivery queued, not scheduled       the output queue
// Only an idle buffer may be queued or revoked.
//
// The product derives its stream class and implements the acquisition engine through the virtual
// operations.  Every public operation runs under the stream's lock; buffer locks are taken inside it
// (stream, then buffer), and the new-buffer event's lock is never taken while a buffer lock is held.
//
// During an acquisition the acquisition thread takes every filled buffer from the engine (WaitBuffer),
// applies the buffer handling mode and delivers it to the output queue; displaced buffers, auxiliary
// buffers and deliveries the output queue refuses go straight back to the engine.  The thread never takes
// the stream's lock (a stop joins it while holding that lock), so the engine operations it calls must
// not wait for it either.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLBuffer.h"
#include "vezer_izov/modules/GenTLNewBufferEvent.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/SmartPointers.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

// How the acquisition treats a full output queue.
enum BufferHandlingMode : uint32_t {
    BUFHMODE_OLDEST_FIRST = 0,
    BUFHMODE_OLDEST_FIRST_OVERWRITE = 1,
    BUFHMODE_NEWEST_ONLY = 2,
    BUFHMODE_LAST = 3,
};

// What WaitBuffer answers: a filled buffer, the engine stopped, or the engine failed (2 and 3).
inline constexpr int32_t WAITBUF_SUCCESS = 0;
inline constexpr int32_t WAITBUF_STOPPED = 1;
inline constexpr int32_t WAITBUF_FAILED = 2;
inline constexpr int32_t WAITBUF_FAILED_FATAL = 3;

// Counters of GetEngineCounter.
inline constexpr int32_t kEngineCounterStarted = 0;
inline constexpr int32_t kEngineCounterWaiting = 1;
inline constexpr int32_t kEngineCounterUnderruns = 2;

// A snapshot of the stream's acquisition state.
struct StreamInfo {
    uint64_t num_underrun = 0;
    uint64_t num_acquired = 0;
    uint64_t num_to_acquire = 0;
    bool is_streaming = false;
    bool acquisition_started = false;
    bool persistence_active = false;
};

// The live state.  The acquisition thread writes the counters and the streaming flag without the stream's
// lock while other threads read them: counters are relaxed atomics, the flag is released and acquired.
// The rest changes only under the stream's lock, and never while the thread runs.
struct StreamState {
    std::atomic<uint64_t> num_underrun{0};
    std::atomic<uint64_t> num_acquired{0};
    std::atomic<uint64_t> num_to_acquire{0};
    std::atomic<bool> is_streaming{false};
    bool acquisition_started = false;
    bool persistence_active = false;

    void Reset();
    StreamInfo Snapshot() const;
};

class GenTLDataStream : public GenTLModule {
public:
    static constexpr uint32_t max_aux_bufs = 20;
    static constexpr int32_t kNotYetKnown = 2147483647;

    // A null tag is an internal error: the stream then has an empty id and is unusable until closed.
    explicit GenTLDataStream(const SmartPointer<StreamTag>& tag);
    // The stream must be closed, stopped and without announced buffers by then.
    ~GenTLDataStream() override;

    std::string GetID() const override { return stream_id; }
    bool IsPortImplemented() override { return true; }
    std::string GetModuleName() override { return "TLDataStream"; }
    std::string GetPortName() override { return "StreamPort"; }
    GC_ERROR ReadString(uint32_t id, std::string& value) override;
    GC_ERROR ReadUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR ReadInt32(uint32_t id, int32_t& value) override;
    GC_ERROR WriteUInt32(uint32_t id, uint32_t value) override;
    GC_ERROR WriteInt32(uint32_t id, int32_t value) override;
    bool CorePrepareFeaturePersistence() override;
    bool CoreEndFeaturePersistence() override;
    bool CorePrepareRegisterStreaming() override;
    bool CoreEndRegisterStreaming() override;

    // --- acquisition ----------------------------------------------------------------------------------
    GC_ERROR StartAcquisition(ACQ_START_FLAGS flags, uint64_t num_to_acquire);
    GC_ERROR StopAcquisition(ACQ_STOP_FLAGS flags);

    // --- information ----------------------------------------------------------------------------------
    GC_ERROR GetStreamInfo(STREAM_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    GC_ERROR GetNumFlows(uint32_t* num_flows);
    GC_ERROR GetFlowInfo(uint32_t index, FLOW_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);

    // --- announcement ---------------------------------------------------------------------------------
    // The general form; the caller holds the stream's lock.  On success `buffer` (empty on entry) holds the
    // new buffer, which is in the announced pool and idle.
    GC_ERROR AnnounceBuffer(bool composite, uint64_t num_segments, void* const* segments,
                            const uint64_t* sizes, void* user_pointer, SmartPointer<GenTLBuffer>& buffer);
    GC_ERROR AnnounceBuffer(void* pointer, uint64_t size, void* user_pointer,
                            SmartPointer<GenTLBuffer>& buffer);
    GC_ERROR AllocAndAnnounceBuffer(uint64_t size, void* user_pointer, SmartPointer<GenTLBuffer>& buffer);
    GC_ERROR AnnounceCompositeBuffer(uint64_t num_segments, void* const* segments, const uint64_t* sizes,
                                     void* user_pointer, SmartPointer<GenTLBuffer>& buffer);
    // Undoes an announcement whose handle could not be registered; the buffer must be idle.
    void RemoveFromAnnouncedPool(const SmartPointer<GenTLBuffer>& buffer);
    // The index-th announced buffer in ascending address order.
    GC_ERROR GetBufferID(uint32_t index, BUFFER_HANDLE* buffer);

    // --- queue, flush, revoke -------------------------------------------------------------------------
    GC_ERROR QueueBuffer(BUFFER_HANDLE buffer);
    GC_ERROR FlushQueue(ACQ_QUEUE_TYPE operation);
    // Removes an idle buffer from the announced pool; buffer_memory receives the consumer's memory of a
    // contiguous buffer (null for composite buffers and own memory), user_pointer the announced pointer.
    GC_ERROR RevokeBuffer(const SmartPointer<GenTLBuffer>& buffer, void** buffer_memory, void** user_pointer);
    GC_ERROR GetBufferInfo(BUFFER_HANDLE buffer, BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* value,
                           size_t* size);
    GC_ERROR GetBufferPartInfo(BUFFER_HANDLE buffer, uint32_t part_index, BUFFER_PART_INFO_CMD cmd,
                               INFO_DATATYPE* type, void* value, size_t* size);

    // --- state, for the library and the stream's queries ----------------------------------------------
    const SmartPointer<GenTLNewBufferEvent>& GetNewBufferEvent() const noexcept { return new_buffer_event; }
    // The announced buffer of a handle, or an empty pointer (also for a buffer not visible, below).
    SmartPointer<GenTLBuffer> FindAnnounced(BUFFER_HANDLE buffer);
    // An announced buffer the consumer's calls may see: its handle is registered and not yet closed.
    static bool IsVisible(const GenTLBuffer* buffer);
    size_t NumAnnounced();
    // The input queue, front first.
    std::vector<GenTLBuffer*> InputQueue();
    StreamInfo GetStreamInfo();
    bool IsNonFunctional();
    uint32_t GetBufferHandlingMode();
    uint32_t GetAuxBufferCount();
    const SmartPointer<StreamTag>& Tag() const noexcept { return stm_tag; }

    // --- the product's stream and engine --------------------------------------------------------------
    virtual bool ModifiesPayload() = 0;
    virtual bool KnowsPayloadSize() = 0;
    virtual uint64_t GetPayloadSize();
    virtual std::vector<uint64_t> GetFlowSizes();
    virtual std::vector<uint8_t> GetFlowMappingTable();
    virtual GC_ERROR GetCustomStreamInfo(STREAM_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                         size_t* size);
    // A new composite buffer over the segments; null when memory ran out.
    virtual SmartPointer<GenTLBuffer> CreateCompositeBuffer(const std::vector<BufferSegment>& segments,
                                                            void* user_pointer, bool auxiliary);
    // A new contiguous buffer; a null pointer asks for own memory.  Null (or std::bad_alloc) when memory
    // ran out.
    virtual SmartPointer<GenTLBuffer> CreateBuffer(void* pointer, uint64_t size, void* user_pointer,
                                                   bool auxiliary) = 0;
    virtual GC_ERROR PrepareStreaming() = 0;
    // Called with the buffer's lock held.
    virtual bool PrepareBuffer(GenTLBuffer* buffer) = 0;
    virtual bool UnprepareStreaming() = 0;
    virtual GC_ERROR StartStreaming() = 0;
    virtual bool StopStreaming() = 0;
    virtual void StopEngine() = 0;
    // True when the engine started; a refusal makes the acquisition start fail and roll back.
    virtual bool StartEngine() = 0;
    // Accepts a queued, scheduled buffer; may be called with the buffer's and the stream's lock held, and
    // must not block.
    virtual void QueueBufferToEngine(GenTLBuffer* buffer) = 0;
    // Puts a scheduled buffer back first in line after a step of the acquisition thread failed with the
    // buffer in no queue; must neither block nor fail.  By default it queues the buffer as any other.
    virtual void ReturnBufferToEngine(GenTLBuffer* buffer);
    virtual int32_t WaitBuffer(GenTLBuffer*& buffer) = 0;
    // After the engine stopped: every buffer it still holds (the vector is empty on entry).
    virtual void ReleaseEngineBuffers(std::vector<GenTLBuffer*>& buffers) = 0;
    virtual uint64_t GetEngineCounter(int32_t kind) = 0;
    virtual GC_ERROR OpenEngine() = 0;
    // At the close, after the input and auxiliary pools were emptied and before the announced pool is.
    virtual void CloseEngine() = 0;
    virtual bool SetEngineThreadPriority(int32_t policy, int32_t priority);
    virtual bool GetEngineThreadPriority(int32_t& policy, int32_t& priority);
    virtual bool ImplementsGenDC() = 0;
    virtual std::vector<uint8_t> GetGenDCPrefetchDescriptor();

protected:
    GC_ERROR OnOpen() override;
    GC_ERROR OnClose() override;
    void OnMarkedInaccessible() override;
    void OnFinishConstruction() override;

    // Queues one idle buffer: into the engine while streaming, else at the back of the input queue.  The
    // caller holds the buffer's lock.
    void EnqueueBuffer(GenTLBuffer* buffer);
    // Every announced idle buffer, in address order.
    void EnqueueUnqueued();
    // Flushes the output queue, then makes every waiting buffer idle.
    void DiscardQueued();
    // While streaming: hands the input queue and then the auxiliary queue to the engine.
    void HandQueuedToEngine();
    // Stops the engine and the acquisition thread and takes the engine's buffers back into the input
    // queue; false when stopping the device or undoing the preparation failed.
    bool Deconfigure();
    // Makes aux_buffers hold count auxiliary buffers of at least size bytes, all waiting in
    // aux_queued_pool; count 0 deletes them all.
    bool CreateAuxiliaryBuffers(uint32_t count, uint64_t size);
    // The acquisition thread's body.
    void AcquisitionThread();
    // Applies thread_policy and thread_priority to the acquisition thread (and the engine when the
    // branding controls it); failures are logged.
    void ApplyThreadPriority();

    SmartPointer<StreamTag> stm_tag;
    std::string stream_id;
    SmartPointer<GenTLNewBufferEvent> new_buffer_event;
    std::map<BUFFER_HANDLE, SmartPointer<GenTLBuffer>> announced_pool;
    StreamState stream_info;
    std::deque<GenTLBuffer*> queued_pool;
    std::vector<SmartPointer<GenTLBuffer>> aux_buffers;
    std::deque<GenTLBuffer*> aux_queued_pool;
    MemFunThread acq_thread;
    // Whether acq_thread was started and not joined yet (changed under the stream's lock only).
    bool acq_thread_started = false;
    std::atomic<bool> non_functional{false};
    uint32_t buffer_handling_mode = BUFHMODE_OLDEST_FIRST;
    int32_t thread_policy = kNotYetKnown;
    int32_t thread_priority = kNotYetKnown;
    uint32_t aux_buffer_count = 0;
    std::vector<uint64_t> flow_sizes;

private:
    // The number of visible announced buffers.
    size_t VisibleCount();
    // Whether the memory ranges of the segments overlap one another (-1004), pass the top of the address
    // space (-1009) or overlap an announced buffer (-1004); reports and returns the code, else 0.
    GC_ERROR CheckRanges(uint64_t num_segments, void* const* segments, const uint64_t* sizes);
    // Takes an announced buffer's segments out of announced_ranges.
    void ForgetRanges(const GenTLBuffer& buffer);
    // The checks and preparation of an acquisition start up to the engine's start.
    GC_ERROR PrepareAcquisition(uint64_t num_to_acquire);
    // The acquisition thread's part for one filled buffer.
    void HandleFilledBuffer(GenTLBuffer* buffer);
    // Its delivery; `placed` becomes true once the buffer is in a queue again (the output queue or the
    // engine's).
    void DeliverFilledBuffer(GenTLBuffer* buffer, bool& placed);
    // A buffer that a failed step left in no queue, back first in line in the engine, scheduled.
    void ReturnFirstToEngine(GenTLBuffer* buffer);
    // Sends a consumer buffer that stays queued back to the engine, its results forgotten.
    void RequeueToEngine(GenTLBuffer* buffer);
    // Register 4009 (policy) or 4010 (priority): the current value, stored.
    int32_t ReadThreadValue(bool policy);

    // The memory of every announced buffer, by start address (ranges that never overlap one another).
    std::multimap<uint64_t, uint64_t> announced_ranges;
};

// The predicate with which a device finds one of its streams: by id, or by an alternative key and value.
struct StreamIDMatcher {
    std::string id;
    bool by_key = false;
    std::string key;
    std::string value;

    bool operator()(const SmartPointer<GenTLDataStream>& stream) const;
};

} // namespace GenTLCore
