// Feeds arbitrary bytes to the compiled-script reader: a damaged or crafted
// ".txe" file must give a TxeFormatError or, cut short, the archive's
// std::range_error (or be passed over for a wrong magic), never a crash,
// and whatever is accepted must have verified.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "script/script_rte_txe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::script::TxeContents contents;
    try {
        if (tvx::script::parse_txe(data, size, contents)) {
            // An accepted block re-verifies, and rebuilding it gives a file
            // that reads back to the same code.
            tvx::script::verify_code_block(contents.code.data(), contents.code.size());
            auto bytes =
                tvx::script::build_txe(contents.code.data(), static_cast<std::uint32_t>(contents.code.size()),
                                       contents.has_positions ? &contents.source_name : nullptr,
                                       contents.has_positions ? &contents.lines : nullptr);
            tvx::script::TxeContents again;
            if (!tvx::script::parse_txe(bytes.data(), bytes.size(), again) || again.code != contents.code)
                __builtin_trap();
        }
    } catch (const tvx::script::TxeFormatError&) {
    } catch (const std::range_error&) {
        // A file cut short: the archive's read error.
    }
    return 0;
}
