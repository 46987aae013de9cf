/*
 * Reads an XML layers file into render targets, render passes and post-processors, then hands the
 * passes and the named targets to the render device. Elements are taken in file order and refer
 * backwards: a scaled target needs its source defined earlier, a layer picks up targets by name,
 * and a post-processor joins the latest layer. The lookup maps hold plain pointers to objects
 * owned by separate vectors. Trouble found in an element is gathered as a line of text, and a
 * layer that cannot be read ends the load with the device back on its default passes.
 */
#include "render_setup/layer_manager.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tvx {

using script::idstring;

namespace {

// Not owning: the constructor sets it, the destructor clears it, and it serves only to refuse a
// second manager.
LayerManager* s_layer_manager = nullptr;

// Whether the layers file, or the parse cache read in its place, is there.
bool layer_manager_file_present(const std::string& file_name)
{
    // The file system singleton is tested first, so without one the answer is false and no file is
    // looked up.
    return Singleton<VirtualFileSystem>::exists() &&
           (VirtualFileSystem::file_exists(file_name) || VirtualFileSystem::file_exists(file_name + ".bin"));
}

// A word as the layers file spells it, with the number stored for it in a target or a render pass.
struct LayerCode
{
    const char* name;
    std::uint32_t code;
};

constexpr LayerCode layer_formats[] = {{"X8R8G8B8", 10}, {"A8R8G8B8", 11}, {"R32", 16}, {"SHADOWMAP", 26}};
// The standard layers take 0 to 6, which is why custom ids are counted from 7.
constexpr LayerCode layer_std_layers[] = {{"background", 0},  {"solids", 1},  {"transparent", 2},
                                          {"additive", 3},    {"overlay", 4}, {"shadow_volume", 5},
                                          {"shadow_light", 6}};
constexpr LayerCode layer_sorts[] = {{"independent", 0},
                                     {"front_back", 1},
                                     {"back_front", 2},
                                     {"shader_front_back", 3},
                                     {"shader", 4},
                                     {"shader_diffuse_texture", 5},
                                     {"diffuse_texture_shader", 6},
                                     {"shader_diffuse_texture_front_back", 7}};
// Each flag is a bit of its own, so several can be joined in one number.
constexpr LayerCode layer_clear_flags[] = {{"surface", 1}, {"depth", 2}, {"stencil", 4}};

// On a miss `out` keeps its value. parse_render_target relies on this: its format stays 27 when
// the name is unknown.
template <std::size_t N>
bool layer_code_of(const LayerCode (&table)[N], const std::string& name, std::uint32_t& out)
{
    for (const LayerCode& entry : table)
        if (name == entry.name) {
            out = entry.code;
            return true;
        }
    return false;
}

// A side of a dependent target: the scaled side truncated toward zero, at
// least 1 (a scale of 0 or less, or not a number) and at most `largest`.
std::uint32_t dependent_side(std::uint32_t source_side, float scale, std::uint32_t largest)
{
    // A side of 1281 at scale 0.5 gives 640.5 and so 640; 100 at 0.001 gives 0.1 and so 1. The
    // negated comparison also catches a product that is not a number. Both limits are applied
    // before the cast, because converting a float outside the range of the integer type is
    // undefined.
    const float side = float(source_side) * scale;
    if (!(side >= 1.0f))
        return 1;
    if (side >= float(largest))
        return largest;
    return std::uint32_t(side);
}

} // namespace

std::uint32_t largest_render_target_side(RenderDevice* device)
{
    // A device that answers 0 is treated like no device at all.
    const std::uint32_t told = device ? device->max_texture_side() : 0;
    return told != 0 ? told : 8192;
}

ImageInfo DependentRenderTarget::description()
{
    // The call is virtual, so a source that is itself dependent works out its own size first: from
    // 1280 x 720, two targets in a row at scale 0.5 come to 640 x 360 and 320 x 180. Without a
    // source the default ImageInfo stands in.
    const ImageInfo from = source ? source->description() : ImageInfo{};
    const std::uint32_t largest = largest_render_target_side(current_render_device());
    computed.width = dependent_side(from.width, w_scale, largest);
    computed.height = dependent_side(from.height, h_scale, largest);
    computed.format = own_format != 27 ? own_format : from.format;
    // The result is also kept in the member, because image_info returns a pointer to it; the next
    // call overwrites what that pointer shows.
    return computed;
}

LayerManager::LayerManager(RenderDevice* device) : device_(device)
{
    // The throw comes before the registration, and an object whose constructor threw gets no
    // destructor call, so the first manager stays registered.
    if (s_layer_manager)
        throw std::logic_error("A second layer manager was made while one exists.");
    s_layer_manager = this;
}

LayerManager::~LayerManager()
{
    // The device returns to its own passes before the objects that the file's passes point at are
    // freed. Post-processors go before the targets because they were given pointers to them.
    reset_passes();
    processors_by_name_.clear();
    processors_.clear();
    targets_by_name_.clear();
    targets_.clear();
    if (s_layer_manager == this)
        s_layer_manager = nullptr;
}

void LayerManager::reset_passes()
{
    if (device_)
        device_->build_render_passes();
    // The count of custom ids starts over, so the first custom layer of a load gets 7.
    next_custom_id_ = 7;
}

void LayerManager::problem(const XMLNode& element, const std::string& what)
{
    // An element without a name leaves this empty, and the line then carries only the file and the
    // kind of element. The file comes from file_, so load sets that before it parses anything.
    std::string name;
    element.read_string_parameter(name, "name");
    std::string line = file_ + ": " + element.name_text();
    if (!name.empty())
        line += " \"" + name + "\"";
    problems_.push_back(line + ": " + what);
}

void LayerManager::load(const std::string& file_name)
{
    // Resetting first means that each early return below leaves the device on its default passes.
    reset_passes();
    file_ = file_name;
    XMLDocument document;
    try {
        if (!document.load(file_name)) {
            // A file that is simply absent returns without a word; only one that is present,
            // itself or as its cache, is reported.
            if (layer_manager_file_present(file_name))
                problems_.push_back(file_name + ": cannot be read; the default layers stay");
            return;
        }
    } catch (const std::exception& error) {
        problems_.push_back(file_name + ": " + error.what() + "; the default layers stay");
        return;
    }
    if (document.root().name_text() != "tarvex_layers") {
        problems_.push_back(file_name + ": the root element is not tarvex_layers; the default layers stay");
        return;
    }
    RenderPass* current = nullptr;
    // The list grows while it is read: the current layer is kept by index.
    std::size_t current_index = 0;
    // Child elements of any other kind are passed over without a problem line.
    for (const XMLNode* child : document.root().children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "render_target") {
            parse_render_target(*child);
        } else if (kind == "layer") {
            current = parse_layer(*child);
            if (!current) {
                problems_.push_back(file_name +
                                    ": the layers after it are not read; the default layers stay");
                reset_passes();
                return;
            }
            // parse_layer adds its layer at the end of the list, so the last index is the layer
            // just read.
            current_index = layers_.size() - 1;
        } else if (kind == "post_processor") {
            // `current` serves only to tell whether a layer has been read; the address is taken
            // afresh from the index, since an earlier one may have gone stale.
            parse_post_processor(*child, current ? &layers_[current_index] : nullptr);
        }
    }
    if (device_) {
        // The passes are handed over only after the whole file was read, so they include the
        // post-processors attached to a layer after it was parsed.
        device_->set_render_passes(layers_);
        // Built from the lookup map, so of several targets with one name the device is given the
        // last one defined.
        NamedTextureMap named;
        for (const auto& [name, target] : targets_by_name_)
            named[name] = target;
        device_->set_named_textures(named);
    }
}

void LayerManager::parse_render_target(const XMLNode& element)
{
    idstring name;
    if (!element.read_idstring_parameter(name, "name")) {
        problem(element, "no \"name\"; left out");
        return;
    }
    std::uint32_t format = 27;
    std::string format_name;
    if (element.read_string_parameter(format_name, "format") &&
        !layer_code_of(layer_formats, format_name, format))
        problem(element, "unknown format \"" + format_name + "\"; the back buffer's format is used");
    std::unique_ptr<SimpleRenderTarget> target;
    std::int32_t width = 0, height = 0;
    // A fixed size wins when both sides are given. With only one of them the element is treated as
    // a dependent target and has to name a source and both scales.
    if (element.read_int_parameter(width, "width") && element.read_int_parameter(height, "height")) {
        // The device could not make a target longer than its longest
        // texture side.
        const std::int64_t largest = largest_render_target_side(device_);
        // The limit is held as a signed 64-bit number, so a negative side compares as small and
        // goes on to the one-pixel rule instead of turning into a huge unsigned value.
        if (width > largest || height > largest) {
            problem(element, "size " + std::to_string(width) + " x " + std::to_string(height) +
                                 " is out of range (the device makes sides up to " + std::to_string(largest) +
                                 "); left out");
            return;
        }
        // A side below one pixel is made one pixel: the target is there for
        // the layers that name it, with a surface the device can make.
        if (width < 1 || height < 1) {
            // The sides asked for are kept for the message, as the variables are overwritten next:
            // 0 x 256 is reported and becomes 1 x 256.
            const std::int32_t asked_width = width, asked_height = height;
            width = std::max(width, 1);
            height = std::max(height, 1);
            problem(element, "size " + std::to_string(asked_width) + " x " + std::to_string(asked_height) +
                                 " is below one pixel; made " + std::to_string(width) + " x " +
                                 std::to_string(height));
        }
        target = std::make_unique<SimpleRenderTarget>(format, std::uint32_t(width), std::uint32_t(height));
    } else {
        std::string source_name;
        float w_scale = 0.0f, h_scale = 0.0f;
        if (!element.read_string_parameter(source_name, "src") ||
            !element.read_float_parameter(w_scale, "w_scale") ||
            !element.read_float_parameter(h_scale, "h_scale")) {
            problem(element,
                    "needs \"width\" and \"height\", or \"src\", \"w_scale\" and \"h_scale\"; left out");
            return;
        }
        // The description is at least one pixel on each side whatever the
        // scales give.
        if (!(w_scale > 0.0f && h_scale > 0.0f))
            problem(element, "a scale of 0 or less (or not a number) gives a side of one pixel");
        // Only what is already registered can be found, so a target cannot be its own source and
        // chains of dependent targets have no loops. The type test makes the static_cast below
        // valid, since the lookup may also answer with one of the device's textures.
        Texture* source = find_render_target(idstring(source_name));
        if (!source || !source->is_a(type_ids::simple_render_target)) {
            problem(element, "unknown source target \"" + source_name +
                                 "\" (a source must be defined before it); left out");
            return;
        }
        target = std::make_unique<DependentRenderTarget>(static_cast<SimpleRenderTarget*>(source), w_scale,
                                                         h_scale, format);
    }
    target->name = name;
    bool disable_clear = false;
    std::string flag;
    // Only the exact text "true" turns clearing off; any other value leaves it on.
    if (element.read_string_parameter(flag, "disable_clear"))
        disable_clear = flag == "true";
    target->disable_clear = disable_clear;
    render_device_upload_texture(target.get());
    // A later target of the same name takes over the lookup, while the earlier object stays alive
    // in targets_, because layers and dependent targets read before may still point at it.
    targets_by_name_[name] = target.get();
    targets_.push_back(std::move(target));
}

RenderPass* LayerManager::parse_layer(const XMLNode& element)
{
    std::string name, sort;
    if (!element.read_string_parameter(name, "name") || !element.read_string_parameter(sort, "sort")) {
        problem(element, "needs \"name\" and \"sort\"");
        return nullptr;
    }
    // Both required attributes were checked above, so an element lacking one adds nothing to the
    // list.
    layers_.emplace_back();
    RenderPass& layer = layers_.back();
    layer.name = idstring(name);
    std::string standard;
    if (element.read_string_parameter(standard, "std_layer")) {
        if (!layer_code_of(layer_std_layers, standard, layer.layer)) {
            problem(element, "unknown std_layer \"" + standard + "\"");
            return nullptr;
        }
    } else {
        // Only layers without a std_layer use up an id: a custom layer, one with "solids" and
        // another custom one get 7, 1 and 8.
        layer.layer = next_custom_id_++;
    }
    if (!layer_code_of(layer_sorts, sort, layer.sort_mode)) {
        problem(element, "unknown sort \"" + sort + "\"");
        return nullptr;
    }
    std::string flags;
    if (element.read_string_parameter(flags, "clear_flags"))
        for (const std::string& piece : split_non_empty(flags, '|')) {
            // The bits of the pieces are joined, so "depth|stencil" adds 2 and 4, together 6. An
            // unknown piece is skipped and the layer is kept.
            std::uint32_t code = 0;
            if (layer_code_of(layer_clear_flags, piece, code))
                layer.clear_flags |= code;
            else
                problem(element, "unknown clear flag \"" + piece + "\" ignored");
        }
    std::string targets;
    if (element.read_string_parameter(targets, "render_target"))
        for (const std::string& piece : split_non_empty(targets, ' ')) {
            // Targets are stored in the order they are written. An unknown one leaves no gap, so
            // those after it move up one place.
            if (Texture* target = find_render_target(idstring(piece)))
                layer.targets.push_back(target);
            else
                problem(element, "unknown render target \"" + piece + "\" ignored");
        }
    // The pointer is good only until the next layer is added, since that may move the whole list.
    return &layer;
}

void LayerManager::parse_post_processor(const XMLNode& element, RenderPass* layer)
{
    std::string name, file, target;
    if (!element.read_string_parameter(name, "name") || !element.read_string_parameter(file, "file") ||
        !element.read_string_parameter(target, "target")) {
        problem(element, "needs \"name\", \"file\" and \"target\"; left out");
        return;
    }
    // Checked before the post-processor is made, so an element ahead of the first layer creates
    // nothing.
    if (!layer) {
        problem(element, "comes before any layer; left out");
        return;
    }
    auto processor = std::make_unique<PostProcessor>(this, find_render_target(idstring(target)));
    // The file is set before default_effect is handled, because the effect is looked up among
    // those the file defines.
    processor->set_file(file);
    // The generator may be null, and then there is nothing to take over. Otherwise its lines join
    // this manager's list, so problems() shows them too.
    if (tg::TextureGenerator* generator = processor->generator())
        for (const std::string& line : generator->problems())
            problems_.keep_reported(line);
    std::string effect;
    if (element.read_string_parameter(effect, "default_effect")) {
        // A failure here does not drop the post-processor: it is still registered and attached to
        // the layer.
        if (!processor->set_effect(idstring(effect)))
            problem(element, "effect \"" + effect + "\" is not defined in " + file + "; nothing runs");
    }
    // emplace leaves an existing entry alone, so of two post-processors with one name the lookup
    // finds the first, while each is attached to its own layer.
    processors_by_name_.emplace(idstring(name), processor.get());
    layer->renderables.push_back(processor.get());
    processors_.push_back(std::move(processor));
}

PostProcessor& LayerManager::add_post_processor(idstring name)
{
    auto found = processors_by_name_.find(name);
    if (found != processors_by_name_.end())
        return *found->second;
    // The object is held by pointer, so the reference returned stays good when processors_ grows,
    // for as long as the manager lives.
    processors_.push_back(std::make_unique<PostProcessor>(this));
    processors_by_name_[name] = processors_.back().get();
    return *processors_.back();
}

Texture* LayerManager::find_render_target(idstring name) const
{
    static const idstring back_buffer("back_buffer"), depth_buffer("depth_buffer"),
        back_buffer_copy("back_buffer_copy");
    // With a device these three names are answered at once, so a file target of the same name
    // cannot be reached through here. Without one they fall through to the map like any other
    // name.
    if (device_) {
        if (name == back_buffer)
            return static_cast<Texture*>(device_->back_buffer_texture());
        if (name == depth_buffer)
            return static_cast<Texture*>(device_->depth_stencil_texture());
        if (name == back_buffer_copy)
            return static_cast<Texture*>(device_->back_buffer_copy_texture());
    }
    auto found = targets_by_name_.find(name);
    return found == targets_by_name_.end() ? nullptr : found->second;
}

void LayerManager::collect_render_targets(std::map<idstring, Texture*>& targets) const
{
    if (device_) {
        // The device's textures go in before the file's targets, and emplace does not overwrite,
        // so a file target called "back_buffer" cannot take the place of the real one. The values
        // are entered without a test for null.
        targets.emplace(idstring("back_buffer"), find_render_target(idstring("back_buffer")));
        targets.emplace(idstring("depth_buffer"), find_render_target(idstring("depth_buffer")));
        targets.emplace(idstring("back_buffer_copy"), find_render_target(idstring("back_buffer_copy")));
    }
    for (const auto& [name, target] : targets_by_name_)
        targets.emplace(name, target);
}

PostProcessor* LayerManager::find_post_processor(idstring name) const
{
    auto found = processors_by_name_.find(name);
    return found == processors_by_name_.end() ? nullptr : found->second;
}

} // namespace tvx
