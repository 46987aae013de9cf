#pragma once
// Render layers: the passes a frame is drawn in, read once from the layers
// file (root `tarvex_layers`) by the one LayerManager. The file defines
// render targets (of fixed size, or a scale of an earlier target's size),
// layers (a standard layer id or a custom one from 7 on, a sort mode, clear
// flags and colour targets) and post-processors, each attached to the layer
// defined last before it. The manager owns what the file made, hands the
// layer list and the named targets to the render device, and answers
// lookups by name.
//
// Names are matched exactly. Bad elements are left out (a layer that cannot
// be read abandons the rest of the file and the device keeps its default
// passes); every element left out, and every unknown name, leaves a line in
// `problems()` naming the file and the element (written on standard error
// as it is found, utility/problem_list.h), so the frame still draws
// with what was valid.

#include "render/device/render_pass.h"
#include "render_setup/post_processor.h"
#include "scene/render_targets.h"
#include "script/strings/id_string.h"
#include "utility/problem_list.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class RenderDevice;
class XMLNode;

// The longest side a render target may have on the device: the device's
// longest texture side, or 8192 where there is no device or it does not
// tell (a null device means none).
std::uint32_t largest_render_target_side(RenderDevice* device);

// A render target whose size is a scale of another target's current size:
// its description is computed afresh at every call. Each side is the
// source's side times its scale, truncated toward zero, at least 1 and at
// most the current device's largest_render_target_side (a larger one could
// not be made).
class DependentRenderTarget : public WithTypeId<type_ids::dependent_render_target, SimpleRenderTarget>
{
  public:
    DependentRenderTarget(SimpleRenderTarget* source, float w_scale, float h_scale, std::uint32_t format)
        : own_format(format), source(source), w_scale(w_scale), h_scale(h_scale)
    {}
    ImageInfo description() override;
    const ImageInfo* image_info() override
    {
        description();
        return &computed;
    }

    ImageInfo computed;
    // 27 follows the source's format.
    std::uint32_t own_format = 27;
    SimpleRenderTarget* source = nullptr;
    float w_scale = 1.0f;
    float h_scale = 1.0f;
};

class LayerManager
{
  public:
    // Becomes the one layer manager; a second one while it exists throws
    // std::logic_error.
    explicit LayerManager(RenderDevice* device);
    // The device's default passes come back; the post-processors and
    // targets made go.
    ~LayerManager();
    LayerManager(const LayerManager&) = delete;
    LayerManager& operator=(const LayerManager&) = delete;

    // Reads the layers file (a virtual path). A missing file or another
    // root leaves the device's default passes. The file is optional: its
    // absence is no problem, but a file that is there and cannot be read
    // is one.
    void load(const std::string& file_name);

    // The device's back buffer, depth buffer and back-buffer copy under
    // "back_buffer", "depth_buffer" and "back_buffer_copy", else the file's
    // target of that name; null for an unknown name.
    Texture* find_render_target(script::idstring name) const;
    // Adds the three device textures and every named target; a name already
    // in the map keeps its value.
    void collect_render_targets(std::map<script::idstring, Texture*>& targets) const;
    PostProcessor* find_post_processor(script::idstring name) const;
    // The post-processor of that name; one without effect file and in no
    // layer is made when there is none.
    PostProcessor& add_post_processor(script::idstring name);

    const std::vector<RenderPass>& layers() const { return layers_; }
    const std::map<script::idstring, SimpleRenderTarget*>& render_targets() const { return targets_by_name_; }
    const std::map<script::idstring, PostProcessor*>& post_processors() const { return processors_by_name_; }
    const std::vector<std::string>& problems() const { return problems_.texts(); }
    RenderDevice* device() const { return device_; }
    // The device that replaced the one given at construction.
    void set_device(RenderDevice* device) { device_ = device; }

  private:
    void parse_render_target(const XMLNode& element);
    RenderPass* parse_layer(const XMLNode& element);
    void parse_post_processor(const XMLNode& element, RenderPass* layer);
    void problem(const XMLNode& element, const std::string& what);
    void reset_passes();

    std::vector<RenderPass> layers_;
    std::uint32_t next_custom_id_ = 7;
    std::map<script::idstring, SimpleRenderTarget*> targets_by_name_;
    std::map<script::idstring, PostProcessor*> processors_by_name_;
    // Everything the file made, also what a later element of the same name
    // took the name of.
    std::vector<std::unique_ptr<SimpleRenderTarget>> targets_;
    std::vector<std::unique_ptr<PostProcessor>> processors_;
    RenderDevice* device_;
    std::string file_;
    ProblemList problems_;
};

} // namespace tvx
