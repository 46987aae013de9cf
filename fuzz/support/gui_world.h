#pragma once
// What the GUI fuzz targets play movies in: a data folder with a bitmap
// font ("demo_font") and two images, the recording render device, a render
// settings record with a camera, a sound device that plays nothing, the
// video texture pool, a scene holding a model for model views, and a pad
// whose buttons carry the names movies use. Movies are read into the
// process-wide definition database through the application's own entry
// (load_folder) and played on a screen workspace and a workspace placed in
// the scene, frame by frame, with button presses and pointer moves between
// frames, then let go as a main-script restart lets go of them.

#include "fuzz/support/cube_database.h"
#include "fuzz/support/render_device.h"
#include "fuzz/support/temp_data_folder.h"
#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/handle.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/object.h"
#include "gui/workspace.h"
#include "input/input_controller.h"
#include "render/font_maker_font.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "scene/object3d.h"
#include "scene/video_texture.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "sound/sound_device.h"
#include "utility/xml_document.h"
#include "world/scene/scene_manager.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// A pad with the button names of movies and triggers.
class GuiFuzzPad : public tvx::InputController
{
  public:
    GuiFuzzPad()
    {
        for (const char* name : {"0", "1", "a", "b", "up", "down", "left", "right", "enter", "escape"}) {
            const int record = add_button_record();
            set_button_name(record, tvx::script::idstring(name));
        }
    }
    std::string type() override { return "fuzz"; }
    std::string name() override { return "gui fuzz pad"; }
};

// A glyph file of three glyphs (the font reader's own target reads others).
inline std::string demo_font_glyphs()
{
    std::string bytes(238, '\0');
    const unsigned char head[] = {0x05, 0, 0, 0, 0, 0, 0x40, 0x41, 0,    0,   0,
                                  0,    0, 0, 0, 0, 0, 0,    0x90, 0x41, 0x45};
    for (std::size_t i = 0; i < sizeof head; ++i)
        bytes[i] = char(head[i]);
    const unsigned char tail[] = {
        0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f,
        0x00, 0x00, 0x0c, 0x00, 0xfa, 0xff, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x0c, 0x00, 0xfa, 0xff,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x40, 0x00,
        0x00, 0x80, 0x3f, 0x00, 0x00, 0x0c, 0x00, 0xfa, 0xff, 0x00, 0x00};
    for (std::size_t i = 0; i < sizeof tail; ++i)
        bytes[bytes.size() - sizeof tail + i] = char(tail[i]);
    return bytes;
}

class GuiFuzzWorld
{
  public:
    static constexpr const char* gui_file = "data/gui/fuzz.xml";

    GuiFuzzWorld() : device(fuzz_render_device())
    {
        mounted_data_folder("gui");
        write_virtual("data/fonts/demo_font.abc", demo_font_glyphs());
        write_virtual("data/fonts/demo_font.tga", small_targa(16, 8));
        write_virtual("data/gui/panel.tga", small_targa(8, 8));
        write_virtual("data/textures/arrow.tga", small_targa(2, 2));
        GuiDefinitionDatabase::instance().font_cache().set_fonts_folder("data\\fonts\\");
        camera.world = tvx::Matrix4::identity();
        for (tvx::Plane& plane : camera.view_volume)
            plane = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
        settings.camera = &camera;
        device.set_render_settings(&settings);
        settings.render_target = &device.back;
        gui::workspace_services().screen_size = [] {
            return std::pair<std::int32_t, std::int32_t>(640, 480);
        };
        gui::workspace_services().sound_device = [this] { return &sounds; };
        crate.link(&room);
        scene.objects[tvx::script::idstring("crate")] = &crate;
        scene.objects[tvx::script::idstring("room")] = &room;
    }

    // Reads the GUI file as the application reads the context's `gui` path;
    // an error of a movie element ends the start there (false).
    bool load(const std::string& text)
    {
        forget_movies();
        write_virtual(gui_file, text);
        tvx::XMLDocument document;
        try {
            if (document.parse_memory(text))
                for (const tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements))
                    if (child->name_text() == "movie" && movie_names.size() < 8)
                        movie_names.push_back(child->idstring_parameter("name", tvx::script::idstring()));
        } catch (const std::exception&) {
        }
        try {
            GuiDefinitionDatabase::instance().load_folder(&mounted_data_folder("gui"), gui_file);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // Plays every movie the file named for a few frames on both kinds of
    // workspace; an error raised by a frame ends the run as the main loop's
    // report would.
    void play(std::uint8_t seed)
    {
        try {
            gui::Gui root(&scene, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
            gui::Workspace* screen = root.create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
            gui::Workspace* placed = root.create_workspace({0, 0, 50}, {10, 0, 0}, {0, 10, 0});
            screen->set_timer(&timer);
            placed->set_timer(&timer);
            for (std::size_t i = 0; i < movie_names.size(); ++i) {
                gui::Workspace* workspace = (i + seed) % 2 == 0 ? screen : placed;
                workspace->play(movie_names[i]);
                frame(root);
                if (gui::Movie* movie = workspace->movie())
                    exercise(root, *movie, seed);
            }
            for (int i = 0; i < 4; ++i)
                frame(root);
            root.clear();
        } catch (const std::exception&) {
        }
        gui::Graveyard::instance().empty();
        GuiDefinitionDatabase::instance().clear();
        device.end_frame();
    }

    FuzzRenderDevice& device;
    tvx::Camera camera;
    tvx::RenderSettings settings;
    tvx::NilSoundDevice sounds;
    tvx::VideoTextureRegistry videos;
    tvx::Timer timer;
    GuiFuzzPad pad;
    tvx::Object3D room;
    tvx::RenderableObject3D crate;
    tvx::SceneManager scene{"data\\textures\\"};
    std::vector<tvx::script::idstring> movie_names;

  private:
    void frame(gui::Gui& root)
    {
        timer.update(1.0f / 30.0f);
        root.update();
        device.begin_scene();
        root.render(device);
        device.end_scene();
    }

    static bool shows(gui::Gui& root, gui::Movie& movie)
    {
        for (gui::Workspace* workspace : root.workspaces())
            if (workspace->movie() == &movie)
                return true;
        return false;
    }

    // Shows every object the movie defines, then presses each button of the
    // pad and moves the pointer across the workspace between frames.
    void exercise(gui::Gui& root, gui::Movie& movie, std::uint8_t seed)
    {
        std::vector<tvx::script::idstring> names;
        for (const auto& [name, definition] : movie.definition().definitions())
            if (names.size() < 32)
                names.push_back(name);
        for (tvx::script::idstring name : names) {
            if (gui::Object* object = movie.object_namespace().get_object(name.str(), nullptr))
                object->show();
            if (!shows(root, movie))
                return; // a frame action replaced the movie
        }
        frame(root);
        if (!shows(root, movie))
            return;
        movie.set_pointer_mode((seed & 1) != 0);
        for (std::int32_t button = 0; button < 10; ++button) {
            if (!shows(root, movie))
                return;
            movie.pointer_moved({float(button) / 10.0f, float((button * 7 + seed) % 10) / 10.0f, 0.0f});
            movie.button_pressed(&pad, button);
            movie.button_repeated(&pad, button);
            frame(root);
        }
    }

    // The movies of the previous input are replaced by empty ones, so that
    // each input plays only what it defines and the database keeps little
    // of it.
    void forget_movies()
    {
        for (tvx::script::idstring name : movie_names) {
            std::string escaped;
            for (char c : name.str()) {
                switch (c) {
                case '<':
                    escaped += "&lt;";
                    break;
                case '>':
                    escaped += "&gt;";
                    break;
                case '&':
                    escaped += "&amp;";
                    break;
                case '"':
                    escaped += "&quot;";
                    break;
                default:
                    escaped.push_back(c);
                }
            }
            tvx::XMLDocument empty;
            try {
                if (empty.parse_memory("<movie name=\"" + escaped + "\"/>"))
                    GuiDefinitionDatabase::instance().add_movie(empty);
            } catch (const std::exception&) {
            }
        }
        movie_names.clear();
    }
};

} // namespace fuzz
