#include "sdk/stream/BaseDataDecoder.h"

BaseDataDecoder::BaseDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry,
                                 uint32_t chunkSize, uint32_t capacity)
    : name_(std::move(name)), logger_(getLogger()), registry_(std::move(registry))
{
    if (capacity == 0)
        return; // a decoder that hands its containers on otherwise makes no descriptor ring
    outputRing_ = std::make_shared<RingBufferChunk>(ringNameFor(name_, this), registry_);
    if (outputRing_->Create(capacity, chunkSize) != 0)
        logger_.LogMessage(ERROR, "Failed create chunk ring buffer %s", outputRing_->GetName().c_str());
}

BaseDataDecoder::~BaseDataDecoder()
{
    // The thread has been stopped by the subclass; this only joins a thread that ended by itself.
    if (thread_ && thread_->joinable())
        thread_->join();
}

void BaseDataDecoder::Start()
{
    if (threadActive_.load())
        return;
    if (thread_) {
        if (thread_->joinable())
            thread_->join();
        thread_.reset();
    }
    running_.store(true);
    threadActive_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = false;
    }
    thread_ = std::make_unique<std::thread>([this] {
        Run();
        NotifyStarted(); // a Run that ended early must not leave Start waiting
    });
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return started_; });
}

void BaseDataDecoder::NotifyStarted()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    condition_.notify_all();
}

void BaseDataDecoder::Stop()
{
    std::shared_ptr<RingBufHead> head;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.store(false);
        head = waitHead_;
    }
    condition_.notify_all();
    // A thread that registered its ring after this sees running_ false before it sleeps.
    if (head)
        head->WakeReaders();
    if (thread_) {
        if (thread_->joinable())
            thread_->join();
        thread_.reset();
    }
}

void BaseDataDecoder::SetInputRing(const std::string& ringName)
{
    inputRing_ = std::make_shared<RingBufferRAW>(ringName, registry_);
    // The thread sleeps until the receiver writes or (for a decoder that holds bytes for its consumer)
    // the consumer releases: the output ring wakes through the input ring's signal.
    if (outputRing_ && registry_)
        if (auto head = registry_->FindHeader(ringName, RingBuffer::kByteRing))
            outputRing_->ShareWake(head->wake);
}

void BaseDataDecoder::Wait()
{
    auto head = inputRing_ ? inputRing_->GetHeader() : nullptr;
    if (!head) {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return !running_.load(); });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waitHead_ != head)
            waitHead_ = head;
        if (!running_.load())
            return;
    }
    WaitForInput();
}

void BaseDataDecoder::WaitForInput()
{
    // Only the receiver's commit or Stop ends the wait.
    inputRing_->WaitForCommit(-1, running_);
}
