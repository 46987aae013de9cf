// HTTP downloads into files of a file system (the game's virtual file
// system) while the game runs, driven without blocking once a frame through
// libcurl's multi interface.
//
// A download writes to "<target>.part" and moves it over the target only
// when the transfer ended well, so the target never holds half a file. Every
// download starts its ".part" empty: one left by an earlier attempt is
// written over, never resumed. Only http and https are fetched; a transport
// failure or an answer of 400 or more ends as "download_error" and keeps
// what it wrote in its ".part", and so does a transfer removed while it
// runs. There is no size limit: every block is counted and written, and a
// write that fails (a full disk) ends the download as "write_error" while
// the rest of the transfer is still counted. Ids come from a process-wide
// counter and are never reused.
#pragma once

#include "utility/archive.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class FileSystem;

class DownloadManager
{
  public:
    // The file system downloads write into (null refuses every path).
    using FilesProvider = std::function<FileSystem*()>;

    // Without a provider every path is refused.
    explicit DownloadManager(FilesProvider files = {});
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Starts a download; DiskError "Cannot open <path>" when the file cannot
    // be written (the id is still used up).
    std::int32_t start(const std::string& url, const std::string& path);
    // "unknown", "download_error", "write_error", "in_progress" or "done".
    std::string status(std::int32_t id) const;
    // Bytes received so far; -1 for an unknown id.
    std::int32_t bytes_received(std::int32_t id) const;
    // Stops and forgets a download; what was written stays in its ".part".
    void remove(std::int32_t id);
    // One non-blocking step of every transfer.
    void update();
    // Waits at most the time given for any transfer to have something to
    // do (tools and tests that drive downloads without frames).
    void wait(int milliseconds);

    std::size_t active() const { return downloads_.size(); }

  private:
    struct Download;
    static std::size_t write_block(char* data, std::size_t size, std::size_t count, void* download);
    void complete(Download& download, int result);
    Download* find(std::int32_t id) const;

    FilesProvider files_;
    void* multi_ = nullptr;
    std::vector<std::unique_ptr<Download>> downloads_;
};

} // namespace tvx
