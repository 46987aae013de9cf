#pragma once
// Background file reads. A user makes an AsyncFileReader::ReadRequest for a
// virtual path and a priority; the request resolves the path once, through
// the virtual file system, to the file on disk that holds its bytes (a plain
// file, or the bundle that packs it, with the offset and size of the bytes
// there) and enters the reader's queue of its priority at once.
//
// Once a frame the main thread calls update: finished reads are handed to
// their requests (on_complete runs then, on the main thread, outside the
// reader's lock) and the worker thread is fed from the eight priority queues,
// highest first, keeping at most five jobs waiting. A request may be read at
// once on the calling thread (read_now) or moved ahead of the queues
// (prioritize). Destroying a request withdraws it at any point; a read already
// under way finishes and its bytes are freed at the next hand-over.
//
// A read that cannot be done (file missing, offset past the end of the file
// or of the packed entry, read error) completes the request with `failed` set,
// no data and size 0. Nothing is thrown.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "utility/archive.h"

namespace tvx {

class VirtualFileSystem;

class AsyncFileReader
{
  public:
    class ReadRequest;
    struct Result;

    // The file system that requests' paths are looked up in, asked when a
    // request is made; null (or answering null): every path is missing.
    using FileSystemSource = std::function<VirtualFileSystem*()>;

    // Called on the reading thread after a successful read; may store an
    // object made from the bytes in result.processed. Must not touch engine
    // state of the main thread (it must not intern idstrings, for one).
    using ProcessFunction = std::function<void(Result& result)>;
    // Destroys an object that the process function made.
    using FreeProcessedFunction = std::function<void(void* processed)>;
    // Called on the main thread when the result is handed over.
    using CompleteFunction = std::function<void(ReadRequest* request, void* user_data)>;

    enum Priority : std::uint32_t
    {
        on_demand = 0, // never scheduled: read only through prioritize or read_now
        lowest = 1,
        lower = 2,
        low = 3,
        medium = 4,
        high = 5,
        higher = 6,
        highest = 7,
    };
    static constexpr std::uint32_t priority_count = 8;
    // Jobs allowed to wait for the worker (prioritized ones come on top).
    static constexpr std::size_t max_waiting_jobs = 5;

    class ReadRequest
    {
      public:
        // The whole file at `path`, read by `reader` (never null).
        ReadRequest(const std::string& path, std::uint32_t priority, AsyncFileReader* reader);
        // `size` bytes from `offset` within the file at `path`; a size of 0 or
        // below means up to the end of the file.
        ReadRequest(const std::string& path, std::uint32_t priority, std::int32_t offset, std::int32_t size,
                    AsyncFileReader* reader);
        // Withdraws the request and frees its bytes and processed object.
        ~ReadRequest();
        ReadRequest(const ReadRequest&) = delete;
        ReadRequest& operator=(const ReadRequest&) = delete;

        // Destroys the processed object (the bytes stay).
        void free_data();

        // A fixed archive named file_name over the bytes read, in place: it
        // must not outlive the request (or the bytes, if they are taken).
        tvx::Archive archive() const;

        // Given as a virtual path; afterwards the path of the file on disk that
        // holds the bytes (empty when the path was not found).
        std::string file_name;
        std::uint32_t priority = low;
        bool completed = false;
        // The bytes read, owned by the request; null until completion and after a failure.
        std::unique_ptr<std::uint8_t[]> data;
        // Position of the first byte within the file on disk.
        std::int64_t offset = 0;
        // Bytes asked for; 0 or below: to the end. After completion: the bytes handed over.
        std::int32_t size = -1;
        bool scheduled = false;   // guarded by the reader's lock
        bool prioritized = false; // guarded by the reader's lock
        bool failed = false;
        std::uint32_t serial = 0;
        void* processed = nullptr;
        ProcessFunction process;
        FreeProcessedFunction free_processed;
        CompleteFunction on_complete;
        void* user_data = nullptr;

      private:
        friend class AsyncFileReader;
        void resolve(const std::string& path, std::int64_t offset_in_file, std::int32_t wanted,
                     bool whole_file);

        AsyncFileReader* reader_ = nullptr;
        // Set when the bytes asked for lie in a packed entry: `size` is then
        // exact (0 means no bytes), and `invalid_` marks a range outside it.
        bool exact_size_ = false;
        bool invalid_ = false;
    };

    // What the worker needs of a request: it never touches the request itself.
    struct Job
    {
        ReadRequest* request = nullptr; // identity and delivery only
        std::uint32_t serial = 0;
        std::string file_name;
        ProcessFunction process;
        FreeProcessedFunction free_processed;
        bool prioritized = false;
        std::int64_t offset = 0;
        // Bytes to read; negative: to the end of the file.
        std::int64_t size = -1;
        // The request asks for bytes that do not exist: fail without reading.
        bool invalid = false;
    };

    struct Result : Job
    {
        std::unique_ptr<std::uint8_t[]> data;
        std::int32_t size = 0;
        bool failed = false;
        void* processed = nullptr;
    };

    // A reader of the files. Without a worker thread nothing is read in the
    // background: run_next_job does the worker's part on the calling thread.
    explicit AsyncFileReader(FileSystemSource files, bool start_worker = true);
    // Stops and joins the worker; waiting results are freed.
    ~AsyncFileReader();
    AsyncFileReader(const AsyncFileReader&) = delete;
    AsyncFileReader& operator=(const AsyncFileReader&) = delete;

    // Once a frame on the main thread: hand finished reads over, then schedule.
    void update();
    // Moves a request that is not yet scheduled ahead of every job that was not
    // prioritized (after those prioritized before it).
    void prioritize(ReadRequest* request);
    // Reads the request on the calling thread and hands every finished read
    // over, so the request is completed on return. A completed request is left alone.
    void read_now(ReadRequest* request);

    // "on_demand" 0, "lowest" 1, "lower" 2, "low" 3, "medium" 4, "high" 5,
    // "higher" 6, "highest" 7; any other name 3.
    static std::uint32_t priority_from_name(std::string_view name);

    // Reads the job at the front of the worker's queue on the calling thread;
    // false when there is none.
    bool run_next_job();
    // Blocks until the worker's queue is empty and no read is under way.
    void wait_until_idle();
    // The jobs waiting for the worker.
    std::size_t waiting_jobs() const;
    // The requests waiting in the queue of a priority.
    std::size_t queued_requests(std::uint32_t priority) const;
    // Results waiting for the next hand-over.
    std::size_t waiting_results() const;

  private:
    void submit(ReadRequest* request);
    void withdraw(ReadRequest* request);
    void schedule();
    void deliver_completions();
    Job make_job(const ReadRequest* request) const;
    void remove_jobs_locked(const ReadRequest* request);
    Result read(Job job) const;
    void worker_loop();

    FileSystemSource files_;
    mutable std::mutex lock_;
    std::condition_variable work_ready_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::deque<Result> completions_;
    std::deque<ReadRequest*> queues_[priority_count];
    std::set<std::uint32_t> live_serials_;
    bool reading_ = false;
    bool stopping_ = false;
    bool has_worker_ = false;
    std::thread worker_;
};

} // namespace tvx
