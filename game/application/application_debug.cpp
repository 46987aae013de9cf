// The application's debug drawing for scripts (lines and shapes in the
// debug line objects, emptied or held every frame), the display's gamma
// and screenshots of the back buffer.
#include "application/application.h"
#include "application/application_shared.h"
#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "render/line_object.h"
#include "render/render_system.h"
#include "render_setup/image_manager.h"
#include "scene/object3d.h"
#include "scene/targa_image.h"
#include "script/class_number.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "utility/archive.h"
#include "utility/virtual_file_system.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"

#include <algorithm>
#include <cstring>

namespace tvx {

namespace {

using namespace tvx::application_shared;

// How finely the debug shapes are drawn, and how long the axes of a drawn
// rotation are.
constexpr int circle_segments = 32;
constexpr int sphere_segments = 20;
constexpr int sphere_rings = 2;
constexpr int cylinder_segments = 20;
constexpr int cylinder_rings = 4;
constexpr int cylinder_lines = 10;
constexpr int cone_segments = 20;
constexpr int cone_lines = 10;
constexpr float rotation_axis_length = 100.0f;
// The rotation axes in red, green and blue.
constexpr std::uint32_t axis_colours[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};

// One frame's turn of a set of five debug line objects (null entries are
// skipped): the unpaused one is emptied; running, the script's, the game's
// and the frame's are emptied and take lines; paused, the script's and the
// game's keep their lines and take no new ones. The kept set is left alone.
void reset_debug_line_set(tvx::LineObject3D* const (&lines)[Application::debug_line_list_count], bool paused)
{
    // Enabling here is what undoes hold: the first running frame after a pause both drops the
    // frozen lines and lets the object take new ones. Clearing without enabling would leave it
    // switched off after the first pause.
    const auto empty = [&lines](Application::DebugLineList list) {
        if (tvx::LineObject3D* object = lines[list]) {
            object->clear();
            object->enabled = true;
        }
    };
    // Only the flag changes and the stored lines stay, so the last running frame's drawing
    // survives for as long as the pause lasts.
    const auto hold = [&lines](Application::DebugLineList list) {
        if (tvx::LineObject3D* object = lines[list])
            object->enabled = false;
    };
    // Emptied whether or not the game is paused, and its enabled flag is never touched here, so
    // drawing into it goes on through a pause without piling up.
    if (lines[Application::unpaused_lines])
        lines[Application::unpaused_lines]->clear();
    if (!paused) {
        empty(Application::script_lines);
        empty(Application::game_lines);
    } else {
        hold(Application::script_lines);
        hold(Application::game_lines);
    }
    // Outside the branch on purpose: this list starts empty on paused frames too.
    empty(Application::frame_lines);
}

} // namespace

// The making call comes before every lookup because the result is dereferenced without a null
// test, so callers need no set-up step of their own. The list's enum value doubles as the index of
// the global object, so the two orders must stay in step.
tvx::LineObject3D& Application::line_object(DebugLineList list)
{
    tvx::make_global_line_objects();
    return *tvx::global_line_object(static_cast<std::uint32_t>(list));
}

// The array built here is indexed by DebugLineList in reset_debug_line_set, so its entries must
// stand in the order of the enum values. Two swapped entries would still compile, but the wrong
// list would be cleared or held.
void Application::reset_debug_lines()
{
    // The render system's line objects, which scripts, sound, units, cameras
    // and occluders draw into; without this their lines would pile up from
    // frame to frame.
    tvx::LineObject3D* const lines[debug_line_list_count] = {
        &line_object(script_lines), &line_object(game_lines), &line_object(kept_lines),
        &line_object(frame_lines), &line_object(unpaused_lines)};
    reset_debug_line_set(lines, frame_.paused);
}

// Lines turn their colour components into a packed colour with clamped_colour, while the shapes
// below use wrapped_colour. The two are separate conversions, so exchanging them can change what
// scripts see for components out of range.
void Application::draw_line(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g, float b)
{
    line_object(script_lines).add_line(from, to, clamped_colour(r, g, b));
}

void Application::draw_line_unpaused(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g,
                                     float b)
{
    line_object(unpaused_lines).add_line(from, to, clamped_colour(r, g, b));
}

void Application::draw_circle(const tvx::Vector3& centre, float radius, float r, float g, float b,
                              const tvx::Vector3& normal)
{
    line_object(script_lines).add_circle(centre, radius, circle_segments, wrapped_colour(r, g, b), normal);
}

// The rows of the rotation's matrix serve as the directions of its three axes, each scaled and
// added to the position. With no rotation at (1, 2, 3), the red line ends at (101, 2, 3), the
// green at (1, 102, 3) and the blue at (1, 2, 103).
void Application::draw_rotation(const tvx::Vector3& position, const tvx::GQuat& rotation)
{
    tvx::Matrix4 matrix = rotation.to_matrix();
    for (int axis = 0; axis < 3; ++axis) {
        tvx::Vector3 direction = matrix.row(axis);
        tvx::Vector3 end{position.x + direction.x * rotation_axis_length,
                         position.y + direction.y * rotation_axis_length,
                         position.z + direction.z * rotation_axis_length};
        line_object(script_lines).add_line(position, end, axis_colours[axis]);
    }
}

void Application::draw_sphere(const tvx::Vector3& centre, float radius, float r, float g, float b)
{
    line_object(script_lines).add_sphere(centre, radius, wrapped_colour(r, g, b), sphere_segments,
                                           sphere_rings);
}

void Application::draw_sphere_unpaused(const tvx::Vector3& centre, float radius, float r, float g, float b)
{
    line_object(unpaused_lines).add_sphere(centre, radius, wrapped_colour(r, g, b), sphere_segments,
                                             sphere_rings);
}

void Application::draw_cylinder(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r,
                                float g, float b)
{
    line_object(script_lines).add_cylinder(from, to, radius, wrapped_colour(r, g, b), cylinder_segments,
                                             cylinder_rings, cylinder_lines);
}

void Application::draw_cone(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r, float g,
                            float b)
{
    line_object(script_lines).add_cone(from, to, radius, wrapped_colour(r, g, b), cone_segments,
                                         cone_lines);
}

// The value is tried as a unit, then as a scene object, then as a physics object, and the first
// cast that gives a non-null pointer decides what is drawn. A value of none of these classes draws
// nothing.
void Application::draw(tvx::script::ScriptValue object, float r, float g, float b)
{
    const std::uint32_t colour = wrapped_colour(r, g, b);
    tvx::LineObject3D& lines = line_object(script_lines);
    tvx::script::ScriptClass* type = object.type();
    if (auto* unit =
            static_cast<tvx::Unit*>(type->cast_to_class_id(object.payload(), tvx::Unit::script_class_id))) {
        // A unit without a model, or whose model yields no box, draws nothing; it does not fall
        // through to the later casts. The flag marking the box as valid is set only once min and
        // max have been filled.
        tvx::BoundingVolume box;
        if (const tvx::UnitModel* model = unit->model_instance();
            model && model->bounding_box(box.min, box.max)) {
            box.flags = tvx::BoundingVolume::box_valid;
            box.draw_edges(unit->world_matrix(), lines, colour);
        }
    } else if (auto* node = static_cast<tvx::Object3D*>(
                   type->cast_to_class_id(object.payload(), tvx::Object3D::script_class_id))) {
        node->bounding_volume().draw_edges(node->world, lines, colour);
    } else if (auto* physic = static_cast<tvx::Physic*>(
                   type->cast_to_class_id(object.payload(), tvx::Physic::script_class_id))) {
        tvx::draw_shape(*physic, colour, lines);
    } else {
        (void)object.to_string();
    }
}

// Builds one linear ramp shared by the three channels and hands it to the device, replacing any
// ramp set before. Brightness 0 makes every entry 0; at 2 the values climb twice as steeply and
// stay at full level once they reach 1.
void Application::set_brightness(float brightness)
{
    tvx::GammaRamp ramp{};
    for (int i = 0; i < gamma_ramp_size; ++i) {
        float v = float(i) * one_over_byte_scale * brightness;
        // Written as a negated test so that a NaN also becomes 0; a plain v < 0 would let it
        // through to the integer conversion below, where its result is undefined.
        if (!(v > 0.0f))
            v = 0.0f;
        if (v > 1.0f)
            v = 1.0f;
        auto entry = static_cast<std::uint16_t>(v * level_scale);
        ramp.red[i] = ramp.green[i] = ramp.blue[i] = entry;
    }
    if (render_device_)
        render_device_->set_gamma_ramp(&ramp);
}

// The three script vectors (red, green, blue) of the gamma-ramp members.
static void gamma_tables(const tvx::script::ScriptValueVector& args, tvx::script::ScriptVector* tables[3])
{
    // The loop below reads args[0] to args[2], so the count has to be checked first. Further
    // arguments are ignored.
    if (args.size() < 3)
        too_few_arguments("<member(red, green, blue)>");
    // These point at the script's own vectors rather than copies, which is how get_gamma_ramp can
    // return its results through its arguments.
    for (int t = 0; t < 3; ++t)
        tables[t] = &tvx::script::value_cast<tvx::script::ScriptVector&>(args[t]);
}

void Application::set_gamma_ramp(const Args& args)
{
    tvx::script::ScriptVector* tables[3];
    gamma_tables(args, tables);
    tvx::GammaRamp ramp{};
    std::uint16_t* out[3] = {ramp.red, ramp.green, ramp.blue};
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < gamma_ramp_size; ++i) {
            // Missing elements count as 0; values outside [0, 1] are clamped.
            float v = std::size_t(i) < tables[t]->elements.size() ? tables[t]->elements[i].to_number() : 0.0f;
            float scaled = v * level_scale;
            // Scaling comes before clamping, so the limits are 0 and level_scale instead of 0 and
            // 1. The negated test turns a NaN element into 0 as well.
            if (!(scaled > 0.0f))
                scaled = 0.0f;
            if (scaled > level_scale)
                scaled = level_scale;
            out[t][i] = static_cast<std::uint16_t>(scaled);
        }
    }
    if (render_device_)
        render_device_->set_gamma_ramp(&ramp);
}

// The results overwrite the three vectors passed in, whatever their former length. Without a
// device the zeroed ramp is what gets copied, so the script receives full-length vectors of zeros.
// If one vector is passed for several channels, the last one written remains.
void Application::get_gamma_ramp(const Args& args)
{
    tvx::script::ScriptVector* tables[3];
    gamma_tables(args, tables);
    tvx::GammaRamp ramp{};
    if (render_device_)
        render_device_->get_gamma_ramp(&ramp);
    const std::uint16_t* in[3] = {ramp.red, ramp.green, ramp.blue};
    for (int t = 0; t < 3; ++t) {
        tables[t]->resize(gamma_ramp_size);
        for (int i = 0; i < gamma_ramp_size; ++i)
            tables[t]->elements[i] =
                tvx::script::ClassNumber::make_value(float(in[t][i]) * one_over_level_scale);
    }
}

void Application::screenshot(const Args& args)
{
    if (args.size() != 1 && args.size() != 5)
        throw tvx::script::TSError("screenshot takes a file name, optionally followed by x1, y1, x2, y2");
    // Only the formats a Targa file can hold are read back, so that no empty
    // file is left for any other.
    tvx::BackBufferImage back_buffer;
    if (!render_device_ || !render_device_->read_back_buffer(back_buffer))
        return;
    // Both the full image and the cut-out come from this local manager and are used only while it
    // lives. The first pointer is still read after the second create_image call, so that call must
    // not move existing images.
    ImageManager images;
    ImageManager::Image* image =
        images.create_image({back_buffer.format, back_buffer.width, back_buffer.height});
    // The smaller of the two sizes bounds the copy, so neither buffer is overrun if their lengths
    // differ.
    std::copy_n(back_buffer.pixels.begin(), std::min(back_buffer.pixels.size(), image->pixels.size()),
                image->pixels.begin());
    if (args.size() == 5) {
        // The rectangle's corners in either order, kept inside the image.
        auto corner = [](float value, std::uint32_t limit) {
            // The limit itself is allowed because the larger corner is exclusive: with a width of
            // 640, a value of 700 becomes 640 and -5 becomes 0.
            return std::clamp<std::int64_t>(truncate_to_int(value), 0, limit);
        };
        std::int64_t x1 = corner(args[1].to_number(), image->width);
        std::int64_t y1 = corner(args[2].to_number(), image->height);
        std::int64_t x2 = corner(args[3].to_number(), image->width);
        std::int64_t y2 = corner(args[4].to_number(), image->height);
        // Ordering the corners keeps the differences below from being negative, which would wrap
        // to huge sizes in the unsigned casts. Corners 300 and 100 give columns 100 to 299, a
        // width of 200.
        if (x2 < x1)
            std::swap(x1, x2);
        if (y2 < y1)
            std::swap(y1, y2);
        ImageManager::Image* part = images.create_image(
            {image->format, static_cast<std::uint32_t>(x2 - x1), static_cast<std::uint32_t>(y2 - y1)});
        const std::size_t row_bytes = std::size_t(part->width) * 4;
        // Each row is copied on its own because the source rows are wider than the part's. With an
        // image 640 wide, x1 = 100 and y1 = 10, row 2 starts at byte (12 * 640 + 100) * 4 = 31120.
        // A rectangle of no width or height copies nothing.
        for (std::uint32_t row = 0; row < part->height && row_bytes > 0; ++row)
            std::memcpy(part->pixels.data() + row * row_bytes,
                        image->pixels.data() + ((y1 + row) * image->width + x1) * 4, row_bytes);
        image = part;
    }
    // Opened only after the read-back and the corner conversions, so a failure in either leaves no
    // file behind. If the file cannot be opened, the function returns without telling the script.
    tvx::Archive file = tvx::VirtualFileSystem::open_file(args[0].to_string(), "w");
    if (!file.has_store())
        return;
    tvx::write_targa_image(file, image->info(), image->pixels.data());
}

} // namespace tvx
