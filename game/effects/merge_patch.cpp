/*
 * Makes a model draw through one hook producer whose vertices are re-traced against the ground,
 * and undoes that on destruction. create copies the first atom's producer into the hook, points
 * the copy at a GeometryRaycaster and moves each atom's own producer list into saved_; the
 * destructor walks the atoms in the same order to hand the lists back. The parameters are kept by
 * address, so the caller's record must outlive the patch.
 */
#include "effects/merge_patch.h"

#include "render/model.h"
#include "scene/clone_manager.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_node.h"

namespace tvx {

// The contains tests keep a geometry or topology that another object has already put into the set
// from being added twice.
template <class T> void GeometryProducerWrapper<T>::collect_clone_dependencies(DependentSet& set)
{
    if (this->geometry != nullptr && !set.contains(this->geometry))
        set.add(this->geometry);
    if (this->topology != nullptr && !set.contains(this->topology))
        set.add(this->topology);
}

template <class T> void GeometryProducerWrapper<T>::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(this->geometry);
    mapping.patch(this->topology);
}

template class GeometryProducerWrapper<NormalManagingGP>;
template class GeometryProducerWrapper<TextureSpaceGP>;

bool MergePatch::load_parameters(MergePatchParameters& record, const XMLNode& element)
{
    if (!element.has_parameter("object"))
        return false;
    record.object = element.idstring_parameter("object", script::idstring());
    element.read_float_parameter(record.traceback_distance, "traceback_distance");
    element.read_float_parameter(record.traceforward_distance, "traceforward_distance");
    element.read_float_parameter(record.floating_height, "floating_height");
    return true;
}

std::unique_ptr<MergePatch> MergePatch::create(Model& model, const Vector3& down,
                                               const MergePatchParameters& parameters)
{
    if (model.atoms.empty() || model.atoms.front().geometry.empty() ||
        model.atoms.front().geometry.front() == nullptr)
        return nullptr;
    GeometryProducer* producer = model.atoms.front().geometry.front();

    std::unique_ptr<MergePatch> patch(new MergePatch());
    patch->model_ = &model;
    patch->parameters_ = &parameters;
    patch->raycaster_ =
        std::make_unique<GeometryRaycaster>(&model, producer->source_geometry(), &parameters, down);
    // The static casts are valid only because of the is_a test before each. An unsupported kind
    // throws here, before the loop below touches an atom, so the model keeps its producers.
    if (producer->is_a(type_ids::normal_managing_gp))
        patch->hook_ = std::make_unique<GeometryProducerWrapper<NormalManagingGP>>(
            static_cast<NormalManagingGP&>(*producer));
    else if (producer->is_a(type_ids::texture_space_gp))
        patch->hook_ = std::make_unique<GeometryProducerWrapper<TextureSpaceGP>>(
            static_cast<TextureSpaceGP&>(*producer));
    else
        throw ErrorWithCStack("[MergePatch] Trying to hook unsupported geometry producer.");
    patch->raycaster_->drop_cpu_copy = 0;
    Topology* topology = producer->source_topology();
    if (topology != nullptr)
        topology->drop_cpu_copy = 0;
    patch->hook_->set_geometry(patch->raycaster_.get());
    patch->hook_->set_topology(topology);

    // The destructor relies on this order: with 2 atoms and 1 full atom, the full atom's list is
    // saved_[2].
    for (std::vector<RenderAtom>* list : {&model.atoms, &model.full_atoms})
        for (RenderAtom& atom : *list) {
            patch->saved_.push_back(std::move(atom.geometry));
            atom.geometry.clear();
            atom.geometry.shrink_to_fit();
            atom.geometry.push_back(patch->hook_.get());
        }
    return patch;
}

MergePatch::~MergePatch()
{
    if (model_ == nullptr)
        return;
    // Atoms the model made since keep the hook's place only if they hold it.
    std::size_t next = 0;
    for (std::vector<RenderAtom>* list : {&model_->atoms, &model_->full_atoms})
        for (RenderAtom& atom : *list) {
            // An atom whose only producer is still the hook gets its old list back; an atom
            // changed since then keeps its other producers and loses just the hook.
            if (next < saved_.size() && atom.geometry.size() == 1 && atom.geometry.front() == hook_.get())
                atom.geometry = saved_[next];
            else
                std::erase(atom.geometry, hook_.get());
            // Counts restored and skipped atoms alike, so the index stays in step with saved_.
            ++next;
        }
}

} // namespace tvx
