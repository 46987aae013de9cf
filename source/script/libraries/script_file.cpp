/*
 * Gives scripts line, block and formatted access to one Archive. The constructor opens the
 * archive, and the output members build their whole text first and then hand it to write_bytes,
 * which is where bytes reach the archive. Input goes the other way, from the archive's current
 * position onwards, so gets and read can be mixed and each continues where the last one stopped.
 * Reads and writes run inside as_script_error, which turns engine exceptions into TSError.
 */
#include "script/libraries/script_file.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "script/script_errors.h"
#include "script/libraries/as_script_error.h"
#include "utility/virtual_file_system.h"

namespace tvx {

ScriptFile::ScriptFile(VirtualFileSystem* files, const std::string& path, const std::string& mode)
{
    // Checked before the member call below, which needs a file system to work on.
    if (files == nullptr)
        throw script::TSError("No file system to open " + path);
    archive = files->open(path, mode);
}

ScriptFile::~ScriptFile() = default;

void ScriptFile::register_members(script::MemberTable& table)
{
    script::add_member(table, "close", &ScriptFile::close);
    script::add_member(table, "puts", &ScriptFile::puts);
    script::add_member(table, "gets", &ScriptFile::gets);
    script::add_member(table, "at_end", &ScriptFile::at_end);
    script::add_member(table, "read", &ScriptFile::read);
    script::add_member(table, "write", &ScriptFile::write);
    script::add_member(table, "print", &ScriptFile::print);
    script::add_member(table, "printf", &ScriptFile::printf);
}

void ScriptFile::close()
{
    // The member value being called holds a reference to the handle slot
    // only; the object itself may go.
    delete this;
}

void ScriptFile::write_bytes(const std::string& bytes)
{
    // With no store behind the archive the bytes are dropped without an error.
    if (!archive.has_store() || bytes.empty())
        return;
    as_script_error([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // checked_write takes a 32-bit count, so a long string goes out in pieces of at most 1
            // GiB: 2.5 GiB is written as 1, 1 and 0.5 GiB.
            const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 0x40000000u);
            archive.checked_write(bytes.data() + done, static_cast<std::uint32_t>(chunk));
            done += chunk;
        }
    });
}

void ScriptFile::puts(std::string text)
{
    text += "\r\n";
    write_bytes(text);
}

std::string ScriptFile::gets()
{
    std::string line;
    if (!archive.has_store())
        return line;
    as_script_error([&] { archive.read_line(line); });
    return line;
}

bool ScriptFile::at_end()
{
    return archive.position() >= archive.size();
}

std::string ScriptFile::read()
{
    std::string text;
    // At or past the end the result is empty, so the difference taken below is above zero.
    if (!archive.has_store() || archive.position() >= archive.size())
        return text;
    // The rest is counted in 64 bits, so a rest of 4 GiB or more is read
    // whole too.
    const std::int64_t left = archive.size() - archive.position();
    as_script_error([&] {
        // In steps, so that memory grows with the bytes that arrive: a file
        // cut short since it was opened fails at the step where it ends.
        read_appending(archive, text, static_cast<std::uint64_t>(left), 1u << 24);
    });
    return text;
}

void ScriptFile::write(std::string text)
{
    write_bytes(text);
}

void ScriptFile::print(const script::ScriptValueVector& args)
{
    // The text is joined before anything is written, so a value whose to_string throws leaves the
    // file as it was.
    std::string text;
    for (const script::ScriptValue& value : args)
        text += value.to_string();
    write_bytes(text);
}

void ScriptFile::printf(const script::ScriptValueVector& args)
{
    if (args.empty())
        return;
    // The formatting is done by the first argument itself: its "format" member is fetched and
    // invoked with the remaining arguments. The check above makes args[0] and begin() + 1 valid,
    // and a single argument gives an empty rest.
    const script::ScriptValue format = args[0].member(script::idstring("format"));
    const script::ScriptValueVector rest(args.begin() + 1, args.end());
    write_bytes(format.invoke(rest).to_string());
}

// ---------------------------------------------------------------- null file

void NullScriptFile::register_members(script::MemberTable& table)
{
    // The same eight names as in the ScriptFile table, so a script can use the result of a failed
    // open without testing it first.
    script::add_member(table, "close", &NullScriptFile::close);
    script::add_member(table, "puts", &NullScriptFile::puts);
    script::add_member(table, "gets", &NullScriptFile::gets);
    script::add_member(table, "at_end", &NullScriptFile::at_end);
    script::add_member(table, "read", &NullScriptFile::read);
    script::add_member(table, "write", &NullScriptFile::write);
    script::add_member(table, "print", &NullScriptFile::print);
    script::add_member(table, "printf", &NullScriptFile::printf);
}

} // namespace tvx
