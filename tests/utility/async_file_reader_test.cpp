/*
 * These tests drive AsyncFileReader one step at a time on the test's own thread, so each state
 * between making a request and its completion can be checked. A request joins a queue when it is
 * made, update() turns queued requests into jobs and hands finished results to their requests, and
 * run_next_job() does one read. prioritize() and read_now() are the two ways round that order. The
 * fixture supplies a folder mounted in a virtual file system and a reader without a worker thread.
 * The last test alone lets a real thread do the reading.
 */
#include "utility/async_file_reader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "support/temp_folder_vfs_test.h"

using tvx::AsyncFileReader;

namespace {
namespace fs = std::filesystem;
using Request = AsyncFileReader::ReadRequest;

// Bytes 0, 1, 2, ... of a given length.
std::string counting_bytes(std::size_t length, int first = 0)
{
    // The value wraps after 255, so with first 7 the byte at index 249 is 0 again. A read that
    // starts at the wrong offset therefore gives different bytes, unless it is off by a multiple
    // of 256.
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((first + static_cast<int>(i)) & 0xFF);
    return bytes;
}

std::string bytes_of(const Request& request)
{
    // A failed request yields an empty string, and so does a successful read of nothing. Tests
    // that must tell the two apart check failed as well.
    if (!request.data)
        return {};
    // The length comes from size, not from a terminator, because counting_bytes() puts zero bytes
    // in the middle of the content.
    return std::string(reinterpret_cast<const char*>(request.data.get()),
                       static_cast<std::size_t>(request.size));
}

// A temporary folder "root" (mounted at the root of a fresh virtual file
// system) beside a folder that lies outside every mount.
class AsyncFileReaderTest : public test_support::TempFolderVfsTest
{
  protected:
    AsyncFileReaderTest() : TempFolderVfsTest("root") {}

    void SetUp() override
    {
        // A skip raised in the base SetUp() only returns from that function. Without the
        // IsSkipped() check this override would carry on with a folder that may not have been
        // prepared.
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(root / "bundles");
    }

    void write(const fs::path& path, const std::string& bytes)
    {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and can be read on the next line. Binary mode keeps byte 10 from being widened
        // to two bytes on Windows.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Every job read on this thread, then handed over.
    void finish()
    {
        // run_next_job() returns false once no job waits. It does not look at the queues, so a
        // request that no update() has scheduled yet is not read by this loop.
        while (reader.run_next_job()) {
        }
        // This update() also schedules requests that are still queued, so jobs may be waiting
        // again when finish() returns. A test with more than five requests, or one that never
        // called update() itself, needs a second round.
        reader.update();
    }

    // The lambda reads vfs at the moment it is called, not when the reader is built, so SetUp()
    // may still fill it in. The false keeps reading off any other thread: jobs run only when a
    // test calls run_next_job() or read_now().
    AsyncFileReader reader{[this] { return vfs.get(); }, false};
};

TEST(AsyncFileReaderNames, PriorityFromName)
{
    // The match is exact, letter case included: "Highest" is not recognised and gets 3, the same
    // number as "low".
    const std::pair<const char*, std::uint32_t> table[] = {
        {"on_demand", 0}, {"lowest", 1}, {"lower", 2},   {"low", 3},     {"medium", 4},
        {"high", 5},      {"higher", 6}, {"highest", 7}, {"Highest", 3}, {"", 3},
    };
    for (const auto& [name, priority] : table)
        EXPECT_EQ(AsyncFileReader::priority_from_name(name), priority) << name;
}

TEST_F(AsyncFileReaderTest, WholeFileAndCallbacks)
{
    // At 3000 bytes the content runs through all 256 byte values more than eleven times, so text
    // translation or a stop at a zero byte would show.
    const std::string content = counting_bytes(3000, 7);
    write(root / "data" / "Anim.bin", content);

    Request request("data\\anim.bin", AsyncFileReader::medium, &reader);
    // The path is resolved while the request is being made, before any update(). The lower-case
    // name with a backslash has already become the host path in the spelling the disk uses.
    EXPECT_EQ(request.file_name, (root / "data" / "Anim.bin").string());
    int completions = 0;
    int processed_deleted = 0;
    // process runs as part of the read job and leaves its object in the result, from where it
    // reaches request.processed. Whatever it allocates has to be released by free_processed, which
    // is why the two are set as a pair.
    request.process = [](AsyncFileReader::Result& result) { result.processed = new int(result.size); };
    request.free_processed = [&processed_deleted](void* p) {
        delete static_cast<int*>(p);
        ++processed_deleted;
    };
    request.user_data = &completions;
    request.on_complete = [&request](Request* done, void* user_data) {
        EXPECT_EQ(done, &request);
        ++*static_cast<int*>(user_data);
    };

    reader.update(); // scheduled
    // update() has only made a job here. Nothing is read until finish() runs it, so completed must
    // still be false.
    EXPECT_TRUE(request.scheduled);
    EXPECT_FALSE(request.completed);
    finish();
    ASSERT_TRUE(request.completed);
    EXPECT_FALSE(request.failed);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(bytes_of(request), content);
    ASSERT_NE(request.processed, nullptr);
    EXPECT_EQ(*static_cast<int*>(request.processed), 3000);

    // The archive reads the bytes the request has loaded, so it is used before free_data() gives
    // them up.
    tvx::Archive archive = request.archive();
    std::string head(4, '\0');
    archive.checked_read(head.data(), 4);
    EXPECT_EQ(head, content.substr(0, 4));

    // free_data() passes the processed object to free_processed and clears the pointer, so no
    // dangling pointer is left behind.
    request.free_data();
    EXPECT_EQ(processed_deleted, 1);
    EXPECT_EQ(request.processed, nullptr);
    // A completed request has left the scheduler: another update() must not call on_complete a
    // second time.
    reader.update();
    EXPECT_EQ(completions, 1);
}

TEST_F(AsyncFileReaderTest, PartialReadsOfADiskFile)
{
    write(root / "fifty.bin", counting_bytes(50));
    // An offset is valid from 0 up to and including the file's length, here 50. The size is a
    // wish, cut to what is left: offset 10 with size 100 gives the 40 bytes 10 to 49.
    struct Case
    {
        std::int32_t offset;
        std::int32_t size;
        bool failed;
        std::string bytes;
    };
    const Case cases[] = {
        {10, 100, false, counting_bytes(40, 10)}, // clamped to the end
        {10, 0, false, counting_bytes(40, 10)},   // 0: to the end
        {10, -1, false, counting_bytes(40, 10)},  // negative: to the end
        {5, 5, false, counting_bytes(5, 5)},
        {50, 0, false, ""}, // at the end: nothing, but no failure
        {60, 10, true, ""}, // past the end
        {-5, 10, true, ""}, // before the start
    };
    std::vector<std::unique_ptr<Request>> requests;
    for (const Case& c : cases)
        requests.push_back(
            std::make_unique<Request>("fifty.bin", AsyncFileReader::high, c.offset, c.size, &reader));
    // Seven requests do not fit into one round, since at most five jobs wait at a time. The first
    // round reads five, and the second reads the other two.
    for (int i = 0; i < 2; ++i) {
        reader.update();
        finish();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Request& r = *requests[i];
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(r.failed, cases[i].failed);
        EXPECT_EQ(bytes_of(r), cases[i].bytes);
        // size reports the bytes really read, not the number asked for: 40 for the case that asks
        // for 100, and 0 for a failure.
        EXPECT_EQ(r.size, static_cast<std::int32_t>(cases[i].bytes.size()));
        if (r.failed) {
            EXPECT_EQ(r.data, nullptr);
        }
    }
}

TEST_F(AsyncFileReaderTest, FilesPackedInABundle)
{
    // The two entries hold separate ranges, 1 to 30 and 100 to 119, so a read that runs over into
    // the neighbouring entry is visible in the bytes.
    const std::string first = counting_bytes(30, 1);
    const std::string second = counting_bytes(20, 100);
    tvx::BundleWriter writer;
    writer.add_file("packed\\first.bin", first);
    writer.add_file("packed\\second.bin", second);
    writer.add_file("packed\\empty.bin", "");
    write(root / "bundles" / "level.bundle", writer.build(2));

    auto* bundle = new tvx::BundleFileSystem(disk, vfs.get());
    vfs->mount("", bundle, true);
    ASSERT_TRUE(bundle->open_level("level"));

    // When whole is true the request is made without a range, and the offset and size columns are
    // not used.
    struct Case
    {
        const char* path;
        bool whole;
        std::int32_t offset;
        std::int32_t size;
        bool failed;
        std::string bytes;
    };
    // Offsets count from the start of the packed entry, not of the bundle. For first.bin, offset
    // 10 with size 100 is cut at the entry's 30 bytes and gives 20. The empty entry fails although
    // reading at the very end of second.bin succeeds; the disk holds no packed\empty.bin either.
    const Case cases[] = {
        {"packed\\first.bin", true, 0, 0, false, first},
        {"packed\\second.bin", true, 0, 0, false, second},
        {"packed\\first.bin", false, 10, 100, false, first.substr(10)}, // stays inside the entry
        {"packed\\first.bin", false, 10, 0, false, first.substr(10)},   // to the end of the entry
        {"packed\\second.bin", false, 5, 5, false, second.substr(5, 5)},
        {"packed\\second.bin", false, 20, 0, false, ""}, // at the entry's end
        {"packed\\second.bin", false, 21, 1, true, ""},  // past the entry
        {"packed\\empty.bin", true, 0, 0, true, ""},     // no bytes in the bundle
    };
    std::vector<std::unique_ptr<Request>> requests;
    for (const Case& c : cases) {
        if (c.whole)
            requests.push_back(std::make_unique<Request>(c.path, AsyncFileReader::high, &reader));
        else
            requests.push_back(
                std::make_unique<Request>(c.path, AsyncFileReader::high, c.offset, c.size, &reader));
    }
    // For a packed file the request names the bundle on the host disk, because that is the file
    // that has to be opened.
    EXPECT_EQ(requests[0]->file_name, (root / "bundles" / "level.bundle").string());
    // Eight requests take two rounds: five jobs, then the remaining three.
    for (int i = 0; i < 2; ++i) {
        reader.update();
        finish();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Request& r = *requests[i];
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(r.failed, cases[i].failed);
        EXPECT_EQ(bytes_of(r), cases[i].bytes);
    }
}

// A reader looks paths up in the file system it was handed, asked when
// each request is made: a file the mounted folder holds fails while the
// reader has no file system, and is read once it has one.
TEST_F(AsyncFileReaderTest, PathsAreLookedUpInTheFileSystemOfTheMoment)
{
    write(root / "present.bin", "here");
    tvx::VirtualFileSystem* files = nullptr;
    AsyncFileReader own([&files] { return files; }, false);
    // Each call makes a new request, so the path is looked up anew. The bytes are copied into the
    // returned string before the request is destroyed.
    auto read = [&own] {
        Request request("present.bin", AsyncFileReader::low, &own);
        own.update();
        while (own.run_next_job()) {
        }
        own.update();
        EXPECT_TRUE(request.completed);
        return request.failed ? std::string("failed") : bytes_of(request);
    };
    EXPECT_EQ(read(), "failed");
    files = vfs.get();
    EXPECT_EQ(read(), "here");
}

TEST_F(AsyncFileReaderTest, MissingAndOutsideFilesFail)
{
    // The file does exist, one level above the mounted folder. The escaping and absolute requests
    // therefore fail because of where the file lies, not because it is absent.
    write(base / "secret.bin", "outside");
    int calls = 0;
    auto count = [&calls](Request*, void*) { ++calls; };
    Request missing("nothing_here.bin", AsyncFileReader::low, &reader);
    Request escaping("..\\secret.bin", AsyncFileReader::low, &reader);
    Request absolute((base / "secret.bin").string(), AsyncFileReader::low, &reader);
    // Setting the callback after the constructor is early enough, even for a path that cannot be
    // resolved: failures too are reported through the reader's later steps, once for each request.
    for (Request* r : {&missing, &escaping, &absolute})
        r->on_complete = count;
    reader.update();
    finish();
    EXPECT_EQ(calls, 3);
    for (Request* r : {&missing, &escaping, &absolute}) {
        EXPECT_TRUE(r->completed);
        EXPECT_TRUE(r->failed);
        EXPECT_EQ(r->data, nullptr);
        EXPECT_EQ(r->size, 0);
    }
}

TEST_F(AsyncFileReaderTest, HigherPrioritiesAreScheduledFirst)
{
    write(root / "a.bin", "a");
    std::string order;
    Request low("a.bin", AsyncFileReader::low, &reader);
    Request highest("a.bin", AsyncFileReader::highest, &reader);
    Request lowest("a.bin", AsyncFileReader::lowest, &reader);
    // The requests are made in an order that differs from their priorities, so the expected "HML"
    // cannot come from creation order.
    const std::pair<Request*, char> names[] = {{&low, 'M'}, {&highest, 'H'}, {&lowest, 'L'}};
    // name is copied through an initialiser because C++17 does not let a lambda capture a
    // structured binding directly.
    for (const auto& [request, name] : names)
        request->on_complete = [&order, name = name](Request*, void*) { order += name; };
    reader.update();
    // Three jobs are below the limit of five, so one update() schedules them all, and the order of
    // completion is the order in which it picked them.
    EXPECT_EQ(reader.waiting_jobs(), 3u);
    finish();
    EXPECT_EQ(order, "HML");
}

TEST_F(AsyncFileReaderTest, AtMostFiveJobsWait)
{
    write(root / "a.bin", "a");
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 7; ++i)
        requests.push_back(std::make_unique<Request>("a.bin", AsyncFileReader::medium, &reader));
    reader.update();
    // Seven requests of one priority split into five jobs and two that stay queued.
    EXPECT_EQ(reader.waiting_jobs(), 5u);
    EXPECT_EQ(reader.queued_requests(AsyncFileReader::medium), 2u);
    // Two jobs done leave three waiting. The next update() then has room for the last two
    // requests, which brings the count back to five and empties the queue.
    ASSERT_TRUE(reader.run_next_job());
    ASSERT_TRUE(reader.run_next_job());
    reader.update(); // two handed over, two more scheduled
    EXPECT_EQ(reader.waiting_jobs(), 5u);
    EXPECT_EQ(reader.queued_requests(AsyncFileReader::medium), 0u);
    EXPECT_TRUE(requests[0]->completed);
    EXPECT_TRUE(requests[1]->completed);
    EXPECT_FALSE(requests[2]->completed);
    finish();
    for (auto& r : requests)
        EXPECT_TRUE(r->completed);
}

TEST_F(AsyncFileReaderTest, OnDemandWaitsForPrioritize)
{
    write(root / "a.bin", "a");
    Request on_demand("a.bin", AsyncFileReader::on_demand, &reader);
    // Several rounds pass without a job being made: update() does not pick requests from the
    // on_demand queue.
    for (int i = 0; i < 5; ++i) {
        reader.update();
        finish();
    }
    EXPECT_FALSE(on_demand.completed);
    EXPECT_FALSE(on_demand.scheduled);
    // prioritize() makes the job at once. The single finish() below would not be enough if the
    // request had to wait for an update() to schedule it.
    reader.prioritize(&on_demand);
    EXPECT_TRUE(on_demand.prioritized);
    finish();
    EXPECT_TRUE(on_demand.completed);
    EXPECT_EQ(bytes_of(on_demand), "a");
}

TEST_F(AsyncFileReaderTest, PrioritizedJobsGoAheadInTheirOrder)
{
    write(root / "a.bin", "a");
    std::string order;
    std::vector<std::unique_ptr<Request>> requests;
    for (char name : std::string("ABCDEFG")) {
        requests.push_back(std::make_unique<Request>("a.bin", AsyncFileReader::medium, &reader));
        Request* r = requests.back().get();
        r->on_complete = [&order, name](Request*, void*) { order += name; };
    }
    // A to E are scheduled, then G and F jump ahead of them (G first).
    reader.update();
    // Each prioritized job goes in front of the ordinary ones but behind those prioritized before
    // it, hence G, then F, then A to E.
    reader.prioritize(requests[6].get());
    reader.prioritize(requests[5].get());
    reader.prioritize(requests[6].get()); // a second time: still queued once
    reader.prioritize(requests[0].get()); // scheduled already: left alone
    // Five scheduled jobs plus two prioritized ones: the limit of five holds for update(), not for
    // prioritize().
    EXPECT_EQ(reader.waiting_jobs(), 7u);
    finish();
    EXPECT_EQ(order, "GFABCDE");
    // The next schedule dropped F and G from their queue: nothing is read twice.
    EXPECT_EQ(reader.queued_requests(AsyncFileReader::medium), 0u);
    finish();
    EXPECT_EQ(reader.waiting_jobs(), 0u);
    EXPECT_EQ(order, "GFABCDE");
}

TEST_F(AsyncFileReaderTest, ReadNow)
{
    write(root / "a.bin", "abc");
    int reads = 0;
    int calls = 0;
    Request request("a.bin", AsyncFileReader::medium, &reader);
    // process runs once for each read, so this counter shows a repeated read even where
    // on_complete is not called again.
    request.process = [&reads](AsyncFileReader::Result&) { ++reads; };
    request.on_complete = [&calls](Request*, void*) { ++calls; };
    // The read, process and on_complete all happen before read_now() returns, with no update()
    // needed.
    reader.read_now(&request);
    EXPECT_TRUE(request.completed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bytes_of(request), "abc");
    reader.read_now(&request); // completed: nothing happens
    EXPECT_EQ(calls, 1);
    // The request was queued when it was made, so the scheduler has to notice that it is already
    // complete and pass over it.
    reader.update();
    finish();
    EXPECT_EQ(reads, 1); // the scheduler does not read it again
    EXPECT_EQ(calls, 1);
}

TEST_F(AsyncFileReaderTest, ReadNowWhileTheWorkerHasItToo)
{
    write(root / "a.bin", "abc");
    // The counters are declared before the request, so they are still alive while it is being
    // destroyed.
    int calls = 0;
    int freed = 0;
    Request request("a.bin", AsyncFileReader::medium, &reader);
    request.process = [](AsyncFileReader::Result& result) { result.processed = new int(1); };
    request.free_processed = [&freed](void* p) {
        delete static_cast<int*>(p);
        ++freed;
    };
    request.on_complete = [&calls](Request*, void*) { ++calls; };
    reader.update();
    ASSERT_TRUE(reader.run_next_job()); // the worker's result waits
    // The file has now been read twice and process has made two objects. One is kept in
    // request.processed, the other goes to free_processed, and on_complete runs just once.
    reader.read_now(&request);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(freed, 1); // the second result was discarded
    EXPECT_TRUE(request.completed);
    EXPECT_NE(request.processed, nullptr);
}

TEST_F(AsyncFileReaderTest, DestroyedRequestsAreDiscarded)
{
    write(root / "a.bin", "abc");
    int calls = 0;
    int freed = 0;
    auto make = [&](std::uint32_t priority) {
        auto r = std::make_unique<Request>("a.bin", priority, &reader);
        r->process = [](AsyncFileReader::Result& result) { result.processed = new int(2); };
        r->free_processed = [&freed](void* p) {
            delete static_cast<int*>(p);
            ++freed;
        };
        r->on_complete = [&calls](Request*, void*) { ++calls; };
        return r;
    };
    auto queued = make(AsyncFileReader::medium);
    auto scheduled = make(AsyncFileReader::medium);
    auto being_read = make(AsyncFileReader::medium);
    // The prioritized job comes first, and update() adds the other two, which makes three. The one
    // run_next_job() below therefore reads being_read and leaves two jobs waiting.
    reader.prioritize(being_read.get());
    reader.update();
    EXPECT_EQ(reader.waiting_jobs(), 3u);
    ASSERT_TRUE(reader.run_next_job()); // being_read's result now waits
    EXPECT_EQ(reader.waiting_results(), 1u);
    // Destroying a request withdraws its waiting job. For being_read the job is already done, so
    // its result has to be dropped instead.
    queued.reset();
    scheduled.reset();
    being_read.reset();
    EXPECT_EQ(reader.waiting_jobs(), 0u);
    // The result of a destroyed request is not delivered, but its processed object still has to go
    // through free_processed exactly once.
    reader.update();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(reader.waiting_results(), 0u);
}

TEST_F(AsyncFileReaderTest, CallbacksMayDestroyAndMakeRequests)
{
    write(root / "a.bin", "abc");
    auto first = std::make_unique<Request>("a.bin", AsyncFileReader::highest, &reader);
    auto second = std::make_unique<Request>("a.bin", AsyncFileReader::high, &reader);
    std::unique_ptr<Request> made;
    int second_calls = 0;
    // Both results are ready when this callback runs, and second is next in line. The handover
    // must therefore cope with a request vanishing and with a nested read_now() in the middle of
    // update().
    first->on_complete = [&](Request*, void*) {
        second.reset();
        made = std::make_unique<Request>("a.bin", AsyncFileReader::high, &reader);
        reader.read_now(made.get());
    };
    second->on_complete = [&second_calls](Request*, void*) { ++second_calls; };
    reader.update();
    while (reader.run_next_job()) {
    }
    reader.update();
    EXPECT_TRUE(first->completed);
    EXPECT_EQ(second_calls, 0);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->completed);
    EXPECT_EQ(bytes_of(*made), "abc");
}

TEST_F(AsyncFileReaderTest, ThrowingCallbackKeepsTheOtherResults)
{
    write(root / "a.bin", "abc");
    Request first("a.bin", AsyncFileReader::highest, &reader);
    Request second("a.bin", AsyncFileReader::high, &reader);
    first.on_complete = [](Request*, void*) { throw std::runtime_error("loader failed"); };
    reader.update();
    while (reader.run_next_job()) {
    }
    // The exception leaves update() after first was marked complete. The result of second must
    // stay in the reader, so that the following update() can deliver it.
    EXPECT_THROW(reader.update(), std::runtime_error);
    EXPECT_TRUE(first.completed);
    EXPECT_FALSE(second.completed);
    reader.update();
    EXPECT_TRUE(second.completed);
}

// Priorities name one of the eight queues: a number above the highest is
// read at the highest priority, never outside the queues.
TEST_F(AsyncFileReaderTest, PrioritiesAboveTheHighestJoinTheHighestQueue)
{
    write(root / "a.bin", "a");
    std::string order;
    Request high("a.bin", AsyncFileReader::high, &reader);
    Request beyond("a.bin", 12, &reader);
    // The number is reduced to the highest priority when the request is made, so 12 never serves
    // as a queue index.
    EXPECT_EQ(beyond.priority, AsyncFileReader::highest);
    EXPECT_EQ(reader.queued_requests(AsyncFileReader::highest), 1u);
    high.on_complete = [&order](Request*, void*) { order += 'h'; };
    beyond.on_complete = [&order](Request*, void*) { order += 'B'; };
    // No update() has run yet, so this first finish() finds no job and merely schedules both
    // requests. The second one reads and delivers them.
    finish();
    finish();
    EXPECT_EQ(order, "Bh");
    EXPECT_EQ(bytes_of(beyond), "a");
}

// A process function that throws on the reading thread would end the
// program there; its request completes as a failed read instead, and the
// other requests are read as usual.
TEST_F(AsyncFileReaderTest, ThrowingProcessFailsItsRequestOnly)
{
    write(root / "a.bin", "abc");
    Request broken("a.bin", AsyncFileReader::high, &reader);
    Request fine("a.bin", AsyncFileReader::high, &reader);
    int freed = 0;
    // The object is stored before the throw, so the reader has to release it through
    // free_processed even though the read counts as failed and the request ends with no data.
    broken.process = [](AsyncFileReader::Result& result) {
        result.processed = new int(1);
        throw std::runtime_error("cannot make the object");
    };
    broken.free_processed = [&freed](void* p) {
        delete static_cast<int*>(p);
        ++freed;
    };
    finish();
    finish();
    ASSERT_TRUE(broken.completed);
    EXPECT_TRUE(broken.failed);
    EXPECT_EQ(broken.data, nullptr);
    EXPECT_EQ(broken.size, 0);
    EXPECT_EQ(broken.processed, nullptr);
    EXPECT_EQ(freed, 1);
    ASSERT_TRUE(fine.completed);
    EXPECT_FALSE(fine.failed);
    EXPECT_EQ(bytes_of(fine), "abc");
}

TEST_F(AsyncFileReaderTest, WorkerThreadReadsEverything)
{
    // With true the reader runs jobs on its own thread, and the test calls only update() and
    // wait_until_idle(). The reader is declared before the requests, so it outlives them.
    AsyncFileReader threaded([this] { return vfs.get(); }, true);
    std::vector<std::string> contents;
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 100 to 1543 bytes and each file starts at a different value, so a
        // result handed to the wrong request would not match.
        contents.push_back(counting_bytes(100 + 37 * static_cast<std::size_t>(i), i));
        const std::string name = "file" + std::to_string(i) + ".bin";
        write(root / name, contents.back());
        // Priorities run from 1 to 7. 0 is left out because an on_demand request is not scheduled
        // by update() and would never complete here.
        requests.push_back(std::make_unique<Request>(name, 1 + static_cast<std::uint32_t>(i % 7), &threaded));
        requests.back()->process = [](AsyncFileReader::Result& result) {
            result.processed = new int(result.size);
        };
        requests.back()->free_processed = [](void* p) { delete static_cast<int*>(p); };
    }
    // Drop a few while they may be under way.
    requests[3].reset();
    std::size_t done = 0;
    // Two of the 40 requests are dropped, 3 and 5, which leaves 38 to finish. The frame limit ends
    // the loop if some never complete, and the assertions below then report them.
    for (int frame = 0; frame < 100 && done < 38; ++frame) {
        threaded.update();
        threaded.wait_until_idle();
        if (frame == 0)
            requests[5].reset();
        done = 0;
        // An emptied slot counts as 0, and a completed request adds 1.
        for (auto& r : requests)
            done += r && r->completed;
    }
    threaded.update();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i])
            continue;
        SCOPED_TRACE(i);
        ASSERT_TRUE(requests[i]->completed);
        EXPECT_EQ(bytes_of(*requests[i]), contents[i]);
        EXPECT_EQ(*static_cast<int*>(requests[i]->processed), static_cast<int>(contents[i].size()));
    }
}
} // namespace
