#include "script/script_rte.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "script/compiler/generator.h"
#include "script/compiler/parser.h"
#include "script/script_rte_archive_scanner.h"
#include "script/script_rte_directory_library.h"
#include "script/script_rte_txe.h"
#include "script/script_vm.h"
#include "utility/data_store.h"
#include "utility/static_run_container.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"

namespace tvx::script {

namespace {

ScriptRTE* g_instance = nullptr;

std::string line_text(const char* format, std::int32_t line)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, line);
    return buffer;
}

std::string describe_with_instance(const VMError& error)
{
    return ScriptRTE::describe_error(error);
}

} // namespace

// ---- LoadedScript ----

ScriptRTE::LoadedScript::LoadedScript(ScriptVM* vm, ScriptRTE* rte, std::int32_t slot)
    : vm_(vm), rte_(rte), slot_(slot)
{}

ScriptRTE::LoadedScript::~LoadedScript() = default;

ScriptValue& ScriptRTE::LoadedScript::call(ScriptValue& out, idstring name, std::vector<ScriptValue>& args)
{
    ScriptVM::call_positions().set_size(0);
    try {
        out = vm_->call_function(name, args);
    } catch (const VMError& error) {
        throw Error(rte_->error_position(error));
    }
    return out;
}

// ---- the environment ----

ScriptRTE::ScriptRTE(VirtualFileSystem& files, const std::string& root, std::int32_t mode)
    : files_(files), mode_(mode), root_(normalize_path(root, true, false))
{
    if (g_instance)
        throw std::logic_error("ScriptRTE: a second run-time environment was constructed");
    g_instance = this;
    set_vm_error_describer(&describe_with_instance);
}

ScriptRTE::~ScriptRTE()
{
    while (!instance_map_.empty())
        release_library(instance_map_.begin()->first);
    if (g_instance == this) {
        g_instance = nullptr;
        set_vm_error_describer(nullptr);
    }
}

ScriptRTE* ScriptRTE::instance()
{
    return g_instance;
}

ScriptRTE::LoadedScript* ScriptRTE::get_library(const std::string& path, Library* extra)
{
    std::int32_t slot = load(path);
    return create_instance(slot, normalize_path(path, false, false), extra);
}

ScriptRTE::LoadedScript* ScriptRTE::get_library_from_string(const std::string& source)
{
    return create_instance(compile_string(source), std::string(), nullptr);
}

void ScriptRTE::release_library(LoadedScript* script)
{
    if (!script)
        return;
    auto it = instance_map_.find(script);
    if (it == instance_map_.end())
        return;
    std::vector<Library*> owned = std::move(it->second);
    instance_map_.erase(it);
    // The program goes first, so nothing it runs on the way out can reach a
    // library that is already gone.
    delete script->vm_;
    script->vm_ = nullptr;
    for (Library* library : owned)
        delete library;
    release_slot(script->slot_);
    delete script;
}

std::int32_t ScriptRTE::take_slot(const std::string& file, const std::string& key, const std::uint8_t* code,
                                  std::size_t size, const std::vector<std::int32_t>* lines)
{
    std::int32_t slot = code_table_.allocate();
    CodeRecord& record = code_table_[slot];
    record.file = file;
    record.key = key;
    record.code_size = static_cast<std::uint32_t>(size);
    // One spare zero byte after the block: a stray read just past the end
    // finds the return opcode.
    record.code.reset(new std::uint8_t[size + 1]);
    std::copy(code, code + size, record.code.get());
    record.code[size] = 0;
    record.positions.reset();
    if (lines) {
        record.positions = std::make_unique<std::map<const std::uint8_t*, std::int32_t>>();
        for (std::size_t i = 0; i < size && i < lines->size(); ++i) {
            if ((*lines)[i] > 0)
                (*record.positions)[record.code.get() + i] = (*lines)[i];
        }
    }
    return slot;
}

namespace {

// Parses and generates one source; throws ScriptRTE::Error with the parser's
// messages on failure. A ScannerError passes on.
void compile_archive(Archive& archive, Generator& generator)
{
    ScriptRTE::ArchiveScanner scanner(archive);
    Parser parser(scanner);
    if (!parser.parse() || !parser.generate(generator))
        throw ScriptRTE::Error(parser.errors());
}

} // namespace

std::int32_t ScriptRTE::load(const std::string& name)
{
    const std::string n = normalize_path(name, false, false);
    auto known = name_map_.find(n);
    if (known != name_map_.end())
        return known->second;

    // Each file is searched for once; its time and bytes come from the mount
    // that holds it.
    VirtualFileSystem& fs = files_;
    const std::string source_name = n + ".tsf";
    const VirtualFileSystem::FoundFile source_file = fs.find(source_name);
    const bool source_exists = source_file.found();
    std::string compiled_name = n + ".txe";
    if (source_exists) {
        std::string full = source_file.full_path();
        if (full.size() >= 4)
            compiled_name = full.substr(0, full.size() - 4) + ".txe";
    }
    const VirtualFileSystem::FoundFile compiled_file = fs.find(compiled_name);
    const bool compiled_exists = compiled_file.found();
    if (!source_exists && !compiled_exists)
        throw Error("Script: " + n + " not found!");

    const std::int32_t mode = (mode_ >= 0 && mode_ <= 4) ? mode_ : 1;
    bool use_compiled = !source_exists || (compiled_exists && compiled_file.time() >= source_file.time());
    // Modes 3 and 4 always compile the source, but only a source that exists:
    // compiling a missing source would make an empty script and write it over
    // the compiled file.
    if ((mode == 3 || mode == 4) && source_exists)
        use_compiled = false;

    if (use_compiled) {
        Archive archive = fs.open(compiled_file, "r");
        // A file cut short fails with the archive's read error, which names
        // it; so does a found file that opens as the empty archive, under
        // the compiled file's name. A block that does not hold together is
        // named here.
        if (!archive.has_store())
            archive.set_name(compiled_name);
        TxeContents contents;
        bool recognised;
        try {
            recognised = read_txe(archive, contents);
        } catch (const TxeFormatError& error) {
            throw Error("Script: " + compiled_name + " is damaged: " + error.what());
        }
        if (recognised) {
            std::int32_t slot = take_slot(source_name, n, contents.code.data(), contents.code.size(),
                                          contents.has_positions ? &contents.lines : nullptr);
            name_map_[n] = slot;
            return slot;
        }
        // A compiled file of another format is passed over, and the source
        // compiled; without a source there is nothing to compile.
        if (!source_exists)
            throw Error("Script: " + compiled_name + " is not a compiled script");
    }

    Archive source = fs.open(source_file, "r");
    Generator generator;
    compile_archive(source, generator);
    const std::vector<std::uint8_t>& code = generator.code;
    std::vector<std::int32_t> lines = generator.positions;
    lines.resize(code.size(), -1);
    std::int32_t slot = take_slot(source_name, n, code.data(), code.size(), &lines);
    if (mode != 0 && source_exists) {
        const bool positions = mode == 2 || mode == 4;
        write_compiled(compiled_name,
                       build_txe(code.data(), static_cast<std::uint32_t>(code.size()),
                                 positions ? &source_name : nullptr, positions ? &lines : nullptr));
    }
    name_map_[n] = slot;
    return slot;
}

void ScriptRTE::write_compiled(const std::string& compiled_name, const std::vector<std::uint8_t>& bytes)
{
    // Written under a temporary name and renamed over the compiled file, so a
    // crash half-way never leaves a truncated compiled file behind.
    VirtualFileSystem& fs = files_;
    const std::string temporary = compiled_name + ".tmp";
    // A compiled file that cannot be written is simply not written.
    try {
        Archive out = fs.open(temporary, "w");
        if (!out.has_store())
            return;
        if (!bytes.empty())
            out.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    } catch (const std::exception&) {
        try {
            fs.delete_file(temporary);
        } catch (const std::exception&) {
        }
        return;
    }
    // The rename happens on the host, beside the temporary file just written
    // (which must be found there), never anywhere else.
    const std::filesystem::path temporary_host = fs.system_path(temporary);
    std::error_code ec;
    if (temporary_host.empty() || !std::filesystem::is_regular_file(temporary_host, ec)) {
        fs.delete_file(temporary);
        return;
    }
    const std::string base = compiled_name.substr(compiled_name.find_last_of("\\/") + 1);
    std::filesystem::path target_host = temporary_host.parent_path() / base;
    const VirtualFileSystem::FoundFile existing_file = fs.find(compiled_name);
    if (existing_file.found()) {
        // Keep the letter case of an existing file of that name in the folder.
        const std::filesystem::path existing = existing_file.host_path();
        if (existing.parent_path() == temporary_host.parent_path() &&
            lookup_form(existing.filename().string()) == lookup_form(base))
            target_host = existing;
    }
    std::filesystem::rename(temporary_host, target_host, ec);
    if (ec)
        fs.delete_file(temporary);
}

std::int32_t ScriptRTE::compile_string(const std::string& text)
{
    Archive archive("<string>",
                    new ConstMemoryDataStore(text.data(), static_cast<std::uint32_t>(text.size())), 0,
                    static_cast<std::int64_t>(text.size()), false);
    Generator generator;
    compile_archive(archive, generator);
    std::vector<std::int32_t> lines = generator.positions;
    lines.resize(generator.code.size(), -1);
    return take_slot("<string>", "<string>", generator.code.data(), generator.code.size(), &lines);
}

ScriptRTE::LoadedScript* ScriptRTE::create_instance(std::int32_t slot, const std::string& path,
                                                    Library* extra)
{
    // Starting a script can take a while: the periodic duties run first.
    StaticRunContainer::run();
    std::vector<Library*> owned;
    ScriptVM* vm = nullptr;
    bool counted = false;
    try {
        auto* u = new UnionLibrary();
        owned.push_back(u);
        if (extra)
            u->add_library(extra);
        if (global_library_)
            u->add_library(global_library_);
        auto* root = new DirectoryLibrary(this, root_, global_library_);
        const std::size_t last = path.find_last_of('\\');
        if (last != std::string::npos) {
            const std::string folder = path.substr(0, last + 1) + "lib\\";
            if (folder != root_) {
                auto* u2 = new UnionLibrary();
                owned.push_back(u2);
                u2->add_library(root);
                if (global_library_)
                    u2->add_library(global_library_);
                auto* f = new DirectoryLibrary(this, folder, u2);
                owned.push_back(f);
                u->add_library(f);
            }
        }
        u->add_library(root);
        owned.push_back(root);

        vm = new ScriptVM(u);
        retain_slot(slot);
        counted = true;
        CodeRecord& record = code_table_[slot];
        vm->run(record.code.get(), record.code_size);
    } catch (...) {
        // The message is made while the code is still loaded; then a failed
        // top-level run undoes everything it made, so a corrected script is
        // read again by the next attempt.
        std::string message;
        bool vm_error = false;
        try {
            throw;
        } catch (const VMError& error) {
            message = error_position(error);
            vm_error = true;
        } catch (...) {
        }
        delete vm;
        for (Library* library : owned)
            delete library;
        if (counted)
            release_slot(slot);
        if (vm_error)
            throw Error(message);
        throw;
    }
    auto* script = new LoadedScript(vm, this, slot);
    instance_map_[script] = std::move(owned);
    return script;
}

void ScriptRTE::retain_slot(std::int32_t slot)
{
    code_table_.retain(slot);
}

void ScriptRTE::release_slot(std::int32_t slot)
{
    if (!code_table_.in_use(slot))
        return;
    const std::string key = code_table_[slot].key;
    if (code_table_.release(slot)) {
        // The slot is free: its code goes, and the name is read again next time.
        auto it = name_map_.find(key);
        if (it != name_map_.end() && it->second == slot)
            name_map_.erase(it);
        CodeRecord& record = code_table_[slot];
        record.code.reset();
        record.positions.reset();
        record.code_size = 0;
    }
}

// ---- positions ----

bool ScriptRTE::find_position(const std::uint8_t* code, std::int32_t* line, std::string* file) const
{
    for (std::int32_t slot = 0; slot < code_table_.size(); ++slot) {
        if (!code_table_.in_use(slot))
            continue;
        const CodeRecord& record = code_table_[slot];
        const std::uint8_t* base = record.code.get();
        if (!base || code < base || code >= base + record.code_size)
            continue;
        if (file)
            *file = record.file;
        if (record.positions && line) {
            // Only the first byte of an instruction has a line; a position
            // inside an instruction (an error raised while its operands or
            // its call were being handled) takes the line of the nearest
            // recorded position at or before it.
            auto it = record.positions->upper_bound(code);
            if (it != record.positions->begin())
                *line = std::prev(it)->second;
        }
        return true;
    }
    return false;
}

std::string ScriptRTE::current_stack_trace() const
{
    std::string text;
    const CallPositionStack& stack = ScriptVM::call_positions();
    for (std::uint32_t i = stack.size(); i-- > 0;) {
        std::string file = "???";
        std::int32_t line = 0;
        find_position(stack.at(i), &line, &file);
        text += "\t" + file + line_text("(%d)", line) + "\n";
    }
    return text;
}

std::string ScriptRTE::current_position() const
{
    std::string file = "???";
    std::int32_t line = 0;
    const CallPositionStack& stack = ScriptVM::call_positions();
    if (stack.size() > 0)
        find_position(stack.at(stack.size() - 1), &line, &file);
    return file + ":" + line_text("%d", line);
}

std::string ScriptRTE::error_position(const VMError& error) const
{
    std::string file = "???";
    std::int32_t line = -1;
    find_position(error.position, &line, &file);
    return file + line_text("(%d): ", line) + error.what();
}

std::string ScriptRTE::class_position(const ScriptValue& value) const
{
    std::string file = "???";
    std::int32_t line = -1;
    const ScriptVM::ScriptedClassBase* cls = ScriptVM::scripted_class(value);
    if (cls != nullptr && cls->definition != nullptr) {
        // The methods' code lies in source order: the first method's entry
        // is the lowest offset, and its first line the class's first.
        const std::uint8_t* first_code = nullptr;
        const std::uint8_t* const base = cls->program->code_base();
        for (std::uint32_t entry : cls->method_entries) {
            if (entry < cls->program->code_size() && (first_code == nullptr || base + entry < first_code))
                first_code = base + entry;
        }
        for (std::int32_t slot = 0; slot < code_table_.size(); ++slot) {
            if (!code_table_.in_use(slot))
                continue;
            const CodeRecord& record = code_table_[slot];
            const std::uint8_t* const code = record.code.get();
            if (!code || cls->definition < code || cls->definition >= code + record.code_size)
                continue;
            file = record.file;
            if (first_code != nullptr && record.positions) {
                auto it = record.positions->lower_bound(first_code);
                if (it != record.positions->end())
                    line = it->second;
            }
            break;
        }
    }
    return file + line_text("(%d): ", line);
}

ScriptValue ScriptRTE::required_class_member(const ScriptValue& value, idstring name)
{
    try {
        return value.member(name, true);
    } catch (const MemberNotFoundError& error) {
        if (g_instance == nullptr || ScriptVM::scripted_class(value) == nullptr)
            throw;
        throw Error(g_instance->class_position(value) + error.what());
    }
}

std::string ScriptRTE::describe_error(const VMError& error)
{
    if (g_instance)
        return g_instance->error_position(error);
    return std::string("???") + line_text("(%d): ", -1) + error.what();
}

} // namespace tvx::script
