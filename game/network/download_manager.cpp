/*
 * Runs transfers on one libcurl multi handle and reports on them by id. Once start has opened the
 * part file and attached an easy handle, data moves only when update is called: libcurl then hands
 * received blocks to write_block, and each finished transfer goes to complete, which closes the
 * file and renames it over the target. Finished downloads stay in downloads_, their status and
 * byte count still readable, until remove or the destructor drops them.
 */
#include "network/download_manager.h"

#include "utility/disk_error.h"
#include "utility/file_system.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace tvx {

namespace {

std::int32_t last_download_id = 0;

void initialise_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

} // namespace

struct DownloadManager::Download
{
    std::int32_t id = 0;
    std::string url;
    std::string path;
    std::string part;
    FileSystem* files = nullptr;
    bool download_error = false;
    bool write_error = false;
    // Also set by a failed write while the transfer may still be running, so on its own it does
    // not mean success.
    bool done = false;
    std::uint64_t bytes_received = 0;
    CURL* easy = nullptr;
    Archive file;

    void close_file() { file = Archive(); }
};

DownloadManager::DownloadManager(FilesProvider files) : files_(std::move(files))
{
    initialise_curl_once();
    multi_ = curl_multi_init();
}

DownloadManager::~DownloadManager()
{
    // Each easy handle has to leave the multi handle before that is cleaned up, and remove does
    // this one download at a time.
    while (!downloads_.empty())
        remove(downloads_.front()->id);
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

DownloadManager::Download* DownloadManager::find(std::int32_t id) const
{
    for (const auto& download : downloads_)
        if (download->id == id)
            return download.get();
    return nullptr;
}

std::int32_t DownloadManager::start(const std::string& url, const std::string& path)
{
    auto download = std::make_unique<Download>();
    download->id = ++last_download_id;
    download->url = url;
    download->path = path;
    download->part = path + ".part";
    download->files = files_ ? files_() : nullptr;
    if (download->files == nullptr)
        throw DiskError(__FILE__, __LINE__, "Cannot open " + path);

    // A ".part" already there is written over, never resumed: nothing
    // tells whose bytes it holds (an error page, another address's file or
    // an older version of this one).
    try {
        download->file = download->files->open(download->part, "w");
    } catch (const DiskError&) {
        // A throwing open and one that returns an archive without a store both end in the check
        // below, so the caller sees one error, naming the target and not the part file.
        download->file = Archive();
    }
    if (!download->file.has_store())
        throw DiskError(__FILE__, __LINE__, "Cannot open " + path);

    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        // Nothing can fetch it: it ends at once as failed.
        download->download_error = true;
        download->done = true;
        download->close_file();
        downloads_.push_back(std::move(download));
        return downloads_.back()->id;
    }
    download->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DownloadManager::write_block);
    // libcurl keeps this raw pointer for the whole transfer. It stays valid when downloads_ grows,
    // because the vector moves only the unique_ptr and not the Download it owns.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, download.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_multi_add_handle(static_cast<CURLM*>(multi_), easy);
    downloads_.push_back(std::move(download));
    return downloads_.back()->id;
}

std::size_t DownloadManager::write_block(char* data, std::size_t size, std::size_t count, void* pointer)
{
    auto& download = *static_cast<Download*>(pointer);
    const std::size_t length = size * count;
    if (!download.write_error && download.file.has_store()) {
        try {
            download.file.checked_write(data, static_cast<std::uint32_t>(length));
        } catch (const DiskError&) {
            // The rest is counted but not written; the transfer goes on.
            download.write_error = true;
            download.done = true;
        }
    }
    download.bytes_received += length;
    // The full length is returned even after a failed write: libcurl aborts a transfer whose
    // callback returns another count, and complete would then set download_error, which status
    // reports ahead of write_error.
    return length;
}

void DownloadManager::update()
{
    auto* multi = static_cast<CURLM*>(multi_);
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (const auto& download : downloads_)
            if (download->easy == message->easy_handle)
                complete(*download, static_cast<int>(message->data.result));
    }
}

void DownloadManager::wait(int milliseconds)
{
    int ready = 0;
    curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, milliseconds, &ready);
}

void DownloadManager::complete(Download& download, int result)
{
    long code = 0;
    curl_easy_getinfo(download.easy, CURLINFO_RESPONSE_CODE, &code);
    // libcurl gives CURLE_OK for a 404 as well, since the exchange itself worked, so the response
    // code needs its own test.
    if (result != CURLE_OK || code >= 400)
        download.download_error = true;
    // The file is closed before the rename, and on failures too, so no finished download keeps its
    // part file open.
    download.close_file();
    if (!download.download_error && !download.write_error &&
        !download.files->rename_file(download.part, download.path))
        download.write_error = true;
    download.done = true;
}

std::string DownloadManager::status(std::int32_t id) const
{
    const Download* download = find(id);
    if (download == nullptr)
        return "unknown";
    // The errors are tested before done because failed downloads have done set as well.
    if (download->download_error)
        return "download_error";
    if (download->write_error)
        return "write_error";
    if (!download->done)
        return "in_progress";
    return "done";
}

std::int32_t DownloadManager::bytes_received(std::int32_t id) const
{
    const Download* download = find(id);
    if (download == nullptr)
        return -1;
    // The count is 64-bit but the result is not: 3000000000 received bytes are reported as
    // 2147483647 instead of turning negative.
    return static_cast<std::int32_t>(std::min<std::uint64_t>(download->bytes_received, INT32_MAX));
}

void DownloadManager::remove(std::int32_t id)
{
    const auto found = std::find_if(downloads_.begin(), downloads_.end(),
                                    [id](const auto& download) { return download->id == id; });
    if (found == downloads_.end())
        return;
    Download& download = **found;
    if (download.easy != nullptr) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), download.easy);
        curl_easy_cleanup(download.easy);
    }
    download.close_file();
    downloads_.erase(found);
}

} // namespace tvx
