// A hidden window with an OpenGL 3.3 core context and GLSL programs built
// straight on OpenGL, for the benches whose peer draws the same frame in raw
// OpenGL. Include after the GL headers (with GL_GLEXT_PROTOTYPES defined)
// and SDL.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace bench_support {

// Opens the hidden window and makes its OpenGL 3.3 core context current
// (attributes set before the call, such as depth and stencil sizes, are
// kept). False, with `error` naming what failed, when either cannot be made.
inline bool open_raw_gl_window(const char* title, int width, int height, SDL_Window*& window,
                               SDL_GLContext& context, std::string& error)
{
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    window = SDL_CreateWindow(title, 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window == nullptr) {
        error = std::string("SDL window: ") + SDL_GetError();
        return false;
    }
    context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        error = std::string("OpenGL 3.3 context: ") + SDL_GetError();
        return false;
    }
    SDL_GL_MakeCurrent(window, context);
    return true;
}

// The linked program of the two shader texts; 0, with `error` saying which
// step failed, when a shader does not compile or the program does not link.
inline GLuint raw_gl_program(const char* vertex_text, const char* fragment_text, std::string& error)
{
    const GLuint program = glCreateProgram();
    const char* texts[2] = {vertex_text, fragment_text};
    const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    for (int k = 0; k < 2; ++k) {
        const GLuint shader = glCreateShader(kinds[k]);
        glShaderSource(shader, 1, &texts[k], nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            glDeleteShader(shader);
            glDeleteProgram(program);
            error = "a shader of the raw OpenGL frame did not compile";
            return 0;
        }
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        glDeleteProgram(program);
        error = "a program of the raw OpenGL frame did not link";
        return 0;
    }
    return program;
}

// Closes what `open_raw_gl_window` opened, and the video subsystem when
// `video` says the caller started it. `delete_objects` deletes the caller's
// GL objects first, with the context current.
template <class DeleteObjects>
void close_raw_gl_window(SDL_Window* window, SDL_GLContext context, bool video, DeleteObjects delete_objects)
{
    if (context != nullptr) {
        SDL_GL_MakeCurrent(window, context);
        delete_objects();
        SDL_GL_DeleteContext(context);
    }
    if (window != nullptr)
        SDL_DestroyWindow(window);
    if (video)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Times `frame.frame()`, one a benchmark iteration, after three frames that
// warm the driver up; the driver's queued work is finished before the time
// is taken.
template <class Frame>
void time_raw_gl_frames(benchmark::State& state, Frame& frame)
{
    for (int i = 0; i < 3; ++i)
        frame.frame();
    for (auto _ : state)
        frame.frame();
    glFinish();
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

} // namespace bench_support
