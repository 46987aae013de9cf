#include "utility/async_file_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "utility/virtual_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvx {

namespace {
std::atomic<std::uint32_t> next_serial{0};

// The file on disk that holds the bytes of a virtual path, through the
// virtual file system (none: no file). `base_offset` and `container_size`
// come back as 0 and -1 for a plain disk file, as the entry's offset and
// size for a file packed in a bundle. An empty path: the virtual path names
// no file that can be read from disk. Only files that a mount holds are
// read: a path that no mount knows (which the file system hands back
// unchanged), a bundle entry without data, or a bundle whose own file is not
// on disk would otherwise be opened as a path relative to the working
// directory.
std::string container_path(VirtualFileSystem* vfs, const std::string& path, std::int64_t& base_offset,
                           std::int64_t& container_size)
{
    base_offset = 0;
    container_size = -1;
    if (vfs == nullptr || !vfs->exists(path))
        return {};
    std::uint64_t offset = 0;
    std::uint32_t size = 0xFFFFFFFFu;
    std::string host = vfs->container_path(path, &offset, &size);
    if (host.empty())
        return {};
    if (size == 0xFFFFFFFFu)
        return host; // a file of its own
    if (size == 0 || host.rfind("bundle_", 0) == 0 || offset > static_cast<std::uint64_t>(INT64_MAX))
        return {}; // no bytes in the bundle, or no bundle file on disk
    base_offset = static_cast<std::int64_t>(offset);
    container_size = size;
    return host;
}

// Closes a file descriptor on every way out.
struct FileCloser
{
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

// ---------------------------------------------------------------- requests

AsyncFileReader::ReadRequest::ReadRequest(const std::string& path, std::uint32_t priority,
                                          AsyncFileReader* reader)
    : priority(std::min<std::uint32_t>(priority, priority_count - 1)), serial(next_serial++), reader_(reader)
{
    resolve(path, 0, -1, true);
    reader_->submit(this);
}

AsyncFileReader::ReadRequest::ReadRequest(const std::string& path, std::uint32_t priority,
                                          std::int32_t offset, std::int32_t size, AsyncFileReader* reader)
    : priority(std::min<std::uint32_t>(priority, priority_count - 1)), serial(next_serial++), reader_(reader)
{
    resolve(path, offset, size, false);
    reader_->submit(this);
}

void AsyncFileReader::ReadRequest::resolve(const std::string& path, std::int64_t offset_in_file,
                                           std::int32_t wanted, bool whole_file)
{
    std::int64_t base_offset = 0;
    std::int64_t container_size = -1;
    file_name =
        container_path(reader_->files_ ? reader_->files_() : nullptr, path, base_offset, container_size);
    offset = base_offset + offset_in_file;
    size = wanted;
    if (file_name.empty()) {
        invalid_ = true;
        return;
    }
    if (container_size < 0)
        return; // a plain file: a size of 0 or below reads to its end

    // Bytes packed in a bundle: the range must stay inside the entry, or the
    // read would hand over the neighbouring files' bytes.
    exact_size_ = true;
    if (whole_file) {
        size = static_cast<std::int32_t>(std::min<std::int64_t>(container_size, INT32_MAX));
        return;
    }
    if (offset_in_file < 0 || offset_in_file > container_size) {
        invalid_ = true;
        size = 0;
        return;
    }
    const std::int64_t available = container_size - offset_in_file;
    const std::int64_t count = wanted <= 0 ? available : std::min<std::int64_t>(wanted, available);
    size = static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

AsyncFileReader::ReadRequest::~ReadRequest()
{
    reader_->withdraw(this);
    if (free_processed && processed)
        free_processed(processed);
    processed = nullptr;
}

void AsyncFileReader::ReadRequest::free_data()
{
    if (free_processed && processed)
        free_processed(processed);
    processed = nullptr;
}

tvx::Archive AsyncFileReader::ReadRequest::archive() const
{
    // Before completion, or after a failure, there are no bytes.
    const auto count = data ? static_cast<std::uint32_t>(std::max<std::int32_t>(size, 0)) : 0u;
    return tvx::Archive(file_name, new tvx::ConstMemoryDataStore(data.get(), count), 0, count, false);
}

// ------------------------------------------------------------------ reader

AsyncFileReader::AsyncFileReader(FileSystemSource files, bool start_worker) : files_(std::move(files))
{
    if (start_worker) {
        has_worker_ = true;
        worker_ = std::thread([this] { worker_loop(); });
    }
}

AsyncFileReader::~AsyncFileReader()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    if (worker_.joinable())
        worker_.join();
    for (Result& result : completions_) {
        if (result.free_processed && result.processed)
            result.free_processed(result.processed);
    }
}

std::uint32_t AsyncFileReader::priority_from_name(std::string_view name)
{
    static constexpr std::string_view names[priority_count] = {"on_demand", "lowest", "lower",  "low",
                                                               "medium",    "high",   "higher", "highest"};
    for (std::uint32_t i = 0; i < priority_count; ++i) {
        if (names[i] == name)
            return i;
    }
    return low;
}

void AsyncFileReader::submit(ReadRequest* request)
{
    std::lock_guard guard(lock_);
    queues_[request->priority].push_back(request);
    live_serials_.insert(request->serial);
}

void AsyncFileReader::withdraw(ReadRequest* request)
{
    std::lock_guard guard(lock_);
    auto& queue = queues_[request->priority];
    auto found = std::find(queue.begin(), queue.end(), request);
    if (found != queue.end())
        queue.erase(found);
    live_serials_.erase(request->serial);
    remove_jobs_locked(request);
}

void AsyncFileReader::remove_jobs_locked(const ReadRequest* request)
{
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                               [request](const Job& job) { return job.request == request; }),
                jobs_.end());
}

AsyncFileReader::Job AsyncFileReader::make_job(const ReadRequest* request) const
{
    Job job;
    job.request = const_cast<ReadRequest*>(request);
    job.serial = request->serial;
    job.file_name = request->file_name;
    job.process = request->process;
    job.free_processed = request->free_processed;
    job.prioritized = request->prioritized;
    job.offset = request->offset;
    job.size = request->exact_size_ ? request->size : (request->size <= 0 ? -1 : request->size);
    job.invalid = request->invalid_;
    return job;
}

void AsyncFileReader::update()
{
    deliver_completions();
    schedule();
}

void AsyncFileReader::schedule()
{
    {
        std::lock_guard guard(lock_);
        std::size_t free = jobs_.size() >= max_waiting_jobs ? 0 : max_waiting_jobs - jobs_.size();
        // Priority 0 is read only on demand.
        for (std::uint32_t priority = priority_count - 1; priority >= 1 && free > 0; --priority) {
            auto& queue = queues_[priority];
            while (free > 0 && !queue.empty()) {
                ReadRequest* request = queue.front();
                queue.pop_front();
                if (request->scheduled)
                    continue; // prioritized or read already: it holds no place
                request->scheduled = true;
                jobs_.push_back(make_job(request));
                --free;
            }
        }
    }
    work_ready_.notify_one();
}

void AsyncFileReader::prioritize(ReadRequest* request)
{
    {
        std::lock_guard guard(lock_);
        if (request->scheduled)
            return;
        request->scheduled = true;
        request->prioritized = true;
        auto first_plain =
            std::find_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !job.prioritized; });
        jobs_.insert(first_plain, make_job(request));
    }
    work_ready_.notify_one();
}

void AsyncFileReader::read_now(ReadRequest* request)
{
    if (request->completed)
        return;
    Job job;
    {
        std::lock_guard guard(lock_);
        remove_jobs_locked(request);
        // The scheduler drops it from its queue later: the file is read once.
        request->scheduled = true;
        job = make_job(request);
    }
    Result result = read(std::move(job));
    {
        std::lock_guard guard(lock_);
        completions_.push_back(std::move(result));
    }
    deliver_completions();
}

void AsyncFileReader::deliver_completions()
{
    // Handed over outside the lock: on_complete may make, prioritize, read
    // or destroy requests.
    std::deque<Result> batch;
    {
        std::lock_guard guard(lock_);
        batch.swap(completions_);
    }
    while (!batch.empty()) {
        Result result = std::move(batch.front());
        batch.pop_front();

        bool live;
        {
            std::lock_guard guard(lock_);
            live = live_serials_.count(result.serial) != 0;
        }
        ReadRequest* request = result.request;
        if (!live || request->completed) {
            // Withdrawn, or completed already (read_now while the worker read it too).
            if (result.free_processed && result.processed)
                result.free_processed(result.processed);
            continue;
        }

        request->failed = result.failed;
        request->completed = true;
        request->size = result.size;
        request->data = std::move(result.data);
        request->processed = result.processed;
        if (request->on_complete) {
            try {
                request->on_complete(request, request->user_data);
            } catch (...) {
                // The results not yet handed over wait for the next update.
                std::lock_guard guard(lock_);
                for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                    completions_.push_front(std::move(*it));
                throw;
            }
        }
    }
}

AsyncFileReader::Result AsyncFileReader::read(Job job) const
{
    Result result;
    static_cast<Job&>(result) = std::move(job);
    result.size = 0;
    result.failed = true;

    if (result.invalid || result.file_name.empty() || result.offset < 0)
        return result;

    FileCloser file{::open(result.file_name.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return result;
    struct stat info
    {
    };
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return result;

    // A range that starts past the end of the file reads nothing at all.
    const std::int64_t file_size = info.st_size;
    if (result.offset > file_size)
        return result;
    const std::int64_t available = file_size - result.offset;
    const std::int64_t wanted = result.Job::size < 0 ? available : std::min(result.Job::size, available);
    if (wanted > INT32_MAX)
        return result;

    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(wanted)]);
    std::int64_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::pread(file.fd, buffer.get() + done, static_cast<std::size_t>(wanted - done),
                                    static_cast<off_t>(result.offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return result;
        }
        if (got == 0)
            break; // the file shrank: hand over the bytes that are there
        done += got;
    }

    result.data = std::move(buffer);
    result.size = static_cast<std::int32_t>(done);
    result.failed = false;
    if (result.process) {
        try {
            result.process(result);
        } catch (...) {
            if (result.free_processed && result.processed)
                result.free_processed(result.processed);
            result.processed = nullptr;
            result.data.reset();
            result.size = 0;
            result.failed = true;
        }
    }
    return result;
}

void AsyncFileReader::worker_loop()
{
    std::unique_lock guard(lock_);
    for (;;) {
        work_ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        reading_ = true;
        guard.unlock();
        Result result = read(std::move(job));
        guard.lock();
        completions_.push_back(std::move(result));
        reading_ = false;
        if (jobs_.empty())
            idle_.notify_all();
    }
}

bool AsyncFileReader::run_next_job()
{
    Job job;
    {
        std::lock_guard guard(lock_);
        if (jobs_.empty())
            return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    Result result = read(std::move(job));
    std::lock_guard guard(lock_);
    completions_.push_back(std::move(result));
    return true;
}

void AsyncFileReader::wait_until_idle()
{
    if (!has_worker_) {
        while (run_next_job()) {
        }
        return;
    }
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && !reading_; });
}

std::size_t AsyncFileReader::waiting_jobs() const
{
    std::lock_guard guard(lock_);
    return jobs_.size();
}

std::size_t AsyncFileReader::queued_requests(std::uint32_t priority) const
{
    std::lock_guard guard(lock_);
    return priority < priority_count ? queues_[priority].size() : 0;
}

std::size_t AsyncFileReader::waiting_results() const
{
    std::lock_guard guard(lock_);
    return completions_.size();
}

} // namespace tvx
