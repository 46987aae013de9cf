#pragma once

// Feeds the script scanner from an archive, line by line: every line, the
// last one too, ends in exactly one line feed, and 0 follows the last line.
// A carriage return before a line feed is dropped by the archive's line
// reader, so CR LF sources scan like LF sources.

#include <cstdint>
#include <string>

#include "script/compiler/scanner.h"
#include "script/script_rte.h"
#include "utility/archive.h"

namespace tvx::script {

class ScriptRTE::ArchiveScanner : public Scanner
{
  public:
    explicit ArchiveScanner(Archive& archive) : archive_(archive) {}

    std::string file_name() const override { return archive_.name(); }

    std::int32_t next_char() override
    {
        if (index_ < 0) {
            if (archive_.position() >= archive_.size())
                return 0;
            archive_.read_line(line_);
            index_ = 0;
        }
        if (static_cast<std::size_t>(index_) >= line_.size()) {
            index_ = -1;
            return 10;
        }
        return static_cast<std::uint8_t>(line_[static_cast<std::size_t>(index_++)]);
    }

  private:
    std::string line_;
    std::int32_t index_ = -1;
    Archive& archive_;
};

} // namespace tvx::script
