// Render layers and the post-processors' effect files, read as the
// application reads them at start-up: the layer manager loads the layers
// file, each post-processor element loads its texture-generator effect file.
// Then every target's size is asked, and every post-processor draws a frame
// with its default effect, with each effect of the file, after a reload and
// while switched off, on the recording device.
//
// Input: the first byte's high bit says whether the rest is a document
// (seeds from real files) or drives the grammar (fuzz/support/xml_grammar.h);
// its lowest bit chooses which document it is: 0 the layers file (the effect
// file is a fixed one), 1 the effect file (named by a fixed layers file).
// Every document must be read, or its bad elements left out with a problem
// line, never crash, hang or allocate without bound.
#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/cube_database.h"
#include "fuzz/support/render_device.h"
#include "fuzz/support/xml_grammar.h"
#include "render/render_settings.h"
#include "render_setup/layer_manager.h"
#include "render_setup/post_processor.h"
#include "utility/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// The fixed layers file and both word lists repeat these paths as literal text, so a change here
// has to be made there too; otherwise the post-processors would name a file that is not written.
const char* const layers_path = "data/settings/layers.xml";
const char* const effects_path = "data/settings/post_effects.xml";

// The fixed documents: each names what the other defines.
const char* const fixed_layers = R"(<tarvex_layers>
<render_target name="glow" width="64" height="32" format="A8R8G8B8"/>
<render_target name="half" src="back_buffer" w_scale="0.5" h_scale="0.5"/>
<layer name="solids" sort="shader_front_back" std_layer="solids" clear_flags="surface|depth"/>
<layer name="post" sort="independent" render_target="glow half"/>
<post_processor name="letterbox" file="/data/settings/post_effects.xml" target="back_buffer" default_effect="bar"/>
<post_processor name="bloom" file="data/settings/post_effects.xml" target="glow"/>
</tarvex_layers>
)";

// The names tie in with fixed_layers: "bar" is the default effect of its letterbox post-processor,
// and "glow" reads its render target "half". Inside the file, the filter "blur", the material
// "tint" and the target "small" are each defined and then used by the effect "glow". The two blur
// samples weigh 0.5 each and so add up to 1. Renaming anything on one side breaks the link on the
// other.
const char* const fixed_effects = R"(<post_processor>
<filters><filter name="blur"><render_template name="Gouraud"/>
<sample x_offset="1" y_offset="0" weight="0.5"/><sample x_offset="-1" y_offset="0" weight="0.5"/></filter></filters>
<materials><material name="tint" diffuse_color="200 100 50"/></materials>
<effect name="bar"><clipper scriptable="bar" dst="back_buffer" clear="false" render_template="Gouraud"/></effect>
<effect name="glow"><render_target name="small" src="half" w_scale="0.5" h_scale="0.5"/>
<texture_filter src="half" dst="small" filter="blur" render_template="Gouraud"/>
<combiner dst="back_buffer" diffuse_texture="small" material="tint" render_template="Gouraud"/>
<image_reader src="small" scriptable="probe"/></effect>
</post_processor>
)";

// The root element, then the element names, the attribute names and the attribute values for a
// layers document. The values mix valid formats, layer names and sort orders with names that
// fixed_effects defines, such as "bar" and "glow", so that a generated post-processor can pick an
// effect that exists. The path of the layers file is among them as well, which lets a
// post-processor name as its effect file the very document that declares it.
const fuzz::XmlVocabulary layers_words{"tarvex_layers",
                                       {"render_target", "layer", "post_processor"},
                                       {"name", "format", "width", "height", "src", "w_scale", "h_scale",
                                        "disable_clear", "sort", "std_layer", "clear_flags", "render_target",
                                        "file", "target", "default_effect"},
                                       {"X8R8G8B8",
                                        "A8R8G8B8",
                                        "R32",
                                        "SHADOWMAP",
                                        "back_buffer",
                                        "depth_buffer",
                                        "back_buffer_copy",
                                        "glow",
                                        "half",
                                        "background",
                                        "solids",
                                        "transparent",
                                        "additive",
                                        "overlay",
                                        "shadow_volume",
                                        "shadow_light",
                                        "independent",
                                        "front_back",
                                        "back_front",
                                        "shader",
                                        "shader_front_back",
                                        "shader_diffuse_texture",
                                        "diffuse_texture_shader",
                                        "shader_diffuse_texture_front_back",
                                        "surface|depth",
                                        "surface|stencil|depth",
                                        "data/settings/post_effects.xml",
                                        "/data/settings/post_effects.xml",
                                        "data/settings/layers.xml",
                                        "bar",
                                        "glow",
                                        "glow half back_buffer"}};

// The same four parts for an effect document. "glow" and "half" are targets of fixed_layers, and
// data/models/lights.tarvex with its objects "omni" and "spot" is written by LayersWorld, so
// generated references can resolve. "a=b=c" departs from the name=value pairs joined by bars in
// the entry before it. With xi:include and href, the last value lets a document include itself.
const fuzz::XmlVocabulary effects_words{"post_processor",
                                        {"filters", "filter", "render_template", "sample", "materials",
                                         "material", "effect", "render_target", "texture_filter", "clipper",
                                         "combiner", "model", "image_reader", "shadow_mapper",
                                         "deferred_shading", "variable", "xi:include"},
                                        {"name",
                                         "x_offset",
                                         "y_offset",
                                         "weight",
                                         "format",
                                         "width",
                                         "height",
                                         "src",
                                         "w_scale",
                                         "h_scale",
                                         "disable_clear",
                                         "scriptable",
                                         "render_template",
                                         "dst",
                                         "material",
                                         "visible",
                                         "skip_not_dirty",
                                         "render_settings",
                                         "filter",
                                         "bake_filter_taps",
                                         "depth",
                                         "clear",
                                         "diffuse_texture",
                                         "opacity_texture",
                                         "bump_normal_texture",
                                         "reflection_texture",
                                         "geometry_file",
                                         "set_model",
                                         "shadow_caster",
                                         "shadow_quality",
                                         "shadow_depth",
                                         "light_position",
                                         "light_direction",
                                         "light_color",
                                         "omni_rt",
                                         "spot_rt",
                                         "directional_rt",
                                         "omni_geometry",
                                         "spot_geometry",
                                         "omni_attenuation_lookup",
                                         "spot_attenuation_lookup",
                                         "diffuse_color",
                                         "type",
                                         "value",
                                         "unique",
                                         "href"},
                                        {"Gouraud",
                                         "Diffuse",
                                         "Sprite",
                                         "blur",
                                         "tint",
                                         "glow",
                                         "half",
                                         "small",
                                         "back_buffer",
                                         "depth_buffer",
                                         "back_buffer_copy",
                                         "bar",
                                         "probe",
                                         "true",
                                         "false",
                                         "A8R8G8B8",
                                         "R32",
                                         "SHADOWMAP",
                                         "data/models/lights.tarvex",
                                         "omni",
                                         "spot",
                                         "shadows=true|quality=2|mode=high",
                                         "a=b=c",
                                         "scalar",
                                         "texture",
                                         "data/settings/post_effects.xml"}};

// What stays the same from one input to the next: the device, its settings and the model file that
// effects can name. The device is held by reference and is not owned here.
struct LayersWorld
{
    LayersWorld() : device(fuzz::fuzz_render_device())
    {
        // The folder is mounted before anything is written into it. The device is handed the
        // address of a member, so this object must stay in place for as long as the device may use
        // the settings.
        fuzz::mounted_data_folder("render_layers");
        fuzz::write_virtual("data/models/lights.tarvex", fuzz::cube_database({"omni", "spot"}));
        settings.render_target = &device.back;
        device.set_render_settings(&settings);
    }

    fuzz::FuzzRenderDevice& device;
    tvx::RenderSettings settings;
};

// The effect names of a document (none when it does not parse).
std::vector<idstring> effect_names(const std::string& text)
{
    std::vector<idstring> names;
    tvx::XMLDocument document;
    try {
        // Text that fails to parse, by return value or by exception, only leaves the list empty.
        // The same text still goes to the layer manager, which meets the error in its own reader.
        if (!document.parse_memory(text))
            return names;
    } catch (const std::exception&) {
        return names;
    }
    for (const tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements))
        if (child->name_text() == "effect" && names.size() < 16)
            names.push_back(child->idstring_parameter("name", idstring()));
    return names;
}

void draw_frame(fuzz::FuzzRenderDevice& device, tvx::LayerManager& layers,
                const std::vector<idstring>& effects)
{
    device.begin_scene();
    for (const auto& [name, processor] : layers.post_processors()) {
        // This first render comes before any set_effect, so it shows the post-processor as loading
        // left it.
        processor->render(device);
        for (idstring effect : effects) {
            // The list comes from one effect document, but a layers file from the input may point
            // a post-processor elsewhere, so the name asked for here need not exist in it.
            processor->set_effect(effect);
            processor->render(device);
        }
        processor->reset();
        processor->render(device);
        processor->set_active(false);
        processor->render(device);
        processor->set_active(true);
    }
    // An exception from a render skips this call; the handler in LLVMFuzzerTestOneInput then ends
    // the frame.
    device.end_frame();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The empty input has to go first, because the first byte is read below as the selector.
    if (size == 0 || size > fuzz::max_xml_input)
        return 0;
    // Built on the first accepted input and never deleted, so the device outlives every
    // LayerManager made below, and no destructor runs for it at exit.
    static LayersWorld* const world = new LayersWorld();
    // The two bits are independent: 0x81 sets both flags, 0x01 chooses the effect file with the
    // high bit clear, and 0x80 chooses the layers file with it set.
    const bool effects_input = (data[0] & 1) != 0;
    const std::string text = fuzz::xml_text(data + 1, size - 1, (data[0] & 0x80) != 0,
                                            effects_input ? effects_words : layers_words);
    // Both files are written for every input, the fixed one too, since the virtual folder outlives
    // the call and would otherwise still hold the previous input's document.
    fuzz::write_virtual(layers_path, effects_input ? fixed_layers : text);
    fuzz::write_virtual(effects_path, effects_input ? text : fixed_effects);
    const std::vector<idstring> effects = effect_names(effects_input ? text : fixed_effects);

    // Made only after both files are in place, and local, so the layers and post-processors of one
    // input are gone before the next one starts.
    tvx::LayerManager layers(&world->device);
    // The application lets an error of the reader end the start with its
    // report; here it ends the input.
    try {
        layers.load(layers_path);
        // The answers are not used: this call and the collecting below are made only to run their
        // code on whatever targets the document defined.
        for (const auto& [name, target] : layers.render_targets())
            target->image_info();
        std::map<idstring, tvx::Texture*> targets;
        layers.collect_render_targets(targets);
        draw_frame(world->device, layers, effects);
    } catch (const std::exception&) {
        // Closes the scene that draw_frame may have left open, so that the shared device starts
        // the next input between frames. It also runs when loading failed before begin_scene, so
        // end_frame has to cope with no scene being open.
        world->device.end_frame();
    }
    return 0;
}
