#pragma once
// The engine services of a run: the objects that many libraries reach and
// that exist once per run. The application builds this record at start-up,
// once it has made them, and hands it down to the libraries it makes
// (through their constructors, the World's set-up, the modules' context and
// the loaders' settings). A library keeps what it is given; it never looks
// a service up on its own.
//
// A null member means the run (or the test that made the library) has no
// such service; every library says what it does without one.

namespace tvx {

class DebugOptions;
class RenderSettings;
class TimerManager;
class VirtualFileSystem;

struct EngineServices
{
    // The mounted file systems of the run: data folder, bundles, languages.
    VirtualFileSystem* file_system = nullptr;
    // The run's clocks (wall, pausable, game, game animation).
    TimerManager* timers = nullptr;
    // The record of the frame being drawn (camera, fog, technique, caps).
    RenderSettings* render_settings = nullptr;
    // Where managers register their console commands.
    DebugOptions* debug_options = nullptr;
};

} // namespace tvx
