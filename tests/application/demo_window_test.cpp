// The demo run by the real pelm in a window on a virtual X display (a private
// Xvfb server): the last frame it saves shows the World's crates and walker
// and, small in the bottom left corner, the stage's figure, each in a colour
// of its own, the field of reeds behind them, and its heads-up text with
// sharp pixel edges.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* demo_window_xvfb = "/usr/bin/Xvfb";

// A private X server for one test. Xvfb picks a free display number itself
// and writes it to a pipe once it takes clients, so nothing waits on a
// guess. The server is ended when the object goes.
class DemoWindowDisplay
{
  public:
    DemoWindowDisplay()
    {
        if (access(demo_window_xvfb, X_OK) != 0) {
            why_ = std::string(demo_window_xvfb) + " is not installed";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            why_ = "no pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            const std::string fd = std::to_string(fds[1]);
            execl(demo_window_xvfb, demo_window_xvfb, "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            why_ = "fork failed";
            return;
        }
        // The number ends with a newline. The wait is only a guard against
        // a server that never starts; a started one answers at once.
        std::string number;
        pollfd reader{fds[0], POLLIN, 0};
        for (;;) {
            const int ready = poll(&reader, 1, 60'000);
            if (ready < 0 && errno == EINTR)
                continue;
            char c = 0;
            if (ready <= 0 || read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            why_ = "Xvfb did not report its display";
        else
            display_ = ":" + number;
    }
    ~DemoWindowDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    DemoWindowDisplay(const DemoWindowDisplay&) = delete;
    DemoWindowDisplay& operator=(const DemoWindowDisplay&) = delete;

    // ":N", or empty when there is no server (why() says why).
    const std::string& display() const { return display_; }
    const std::string& why() const { return why_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
};

// The pixels of one colour class in an uncompressed 32-bit Targa picture:
// how many, their mean column and their mean row (from the top).
struct DemoColourArea
{
    std::size_t count = 0;
    double mean_x = 0.0;
    double mean_y = 0.0;
};

// The stage's view port: the window's bottom left corner, three eighths of
// its width and height (data/main.tsf). A point (x, y) of the stage's own
// 640 x 480 picture (rows from the top) shows at (x * 3 / 8, 300 + y * 3 / 8).
constexpr std::size_t demo_stage_right = 240, demo_stage_top = 300;
constexpr std::size_t demo_stage_x(std::size_t x)
{
    return x * 3 / 8;
}
constexpr std::size_t demo_stage_y(std::size_t y)
{
    return demo_stage_top + y * 3 / 8;
}

struct DemoScreenshot
{
    std::size_t width = 0;
    std::size_t height = 0;
    std::string bytes;
    std::size_t first = 0;

    template <class Test> DemoColourArea area(Test test) const
    {
        DemoColourArea area;
        double sum_x = 0.0, sum_y = 0.0;
        const bool top_first = (std::uint8_t(bytes[17]) & 0x20) != 0;
        for (std::size_t i = 0; i < width * height; ++i) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + first + i * 4);
            // Targa stores blue, green, red.
            if (test(int(p[2]), int(p[1]), int(p[0]))) {
                ++area.count;
                sum_x += double(i % width);
                sum_y += double(top_first ? i / width : height - 1 - i / width);
            }
        }
        if (area.count != 0) {
            area.mean_x = sum_x / double(area.count);
            area.mean_y = sum_y / double(area.count);
        }
        return area;
    }
};

// Each colour dominates the other two by a wide margin; shading changes the
// brightness, not which channel leads.
bool demo_mostly_blue(int r, int g, int b)
{
    return b > 60 && b > 2 * r && b > 2 * g;
}
bool demo_mostly_green(int r, int g, int b)
{
    return g > 60 && g > 2 * r && g > 2 * b;
}
bool demo_mostly_red(int r, int g, int b)
{
    return r > 80 && r > 2 * g && r > 2 * b;
}
// The player's unit: red and blue, little green.
bool demo_purple(int r, int g, int b)
{
    return r > 40 && b > 40 && r > 2 * g && b > 2 * g;
}
// Sea green: green leads, blue between half and three quarters of it and
// above red (the walker's green has hardly any blue; the pale blue halo has
// blue ahead of green).
bool demo_mostly_sea_green(int r, int g, int b)
{
    return g > 60 && g > 2 * r && b > r && 2 * b > g && 4 * b < 3 * g;
}
// The flag: orange, green about three fifths of red, a little blue (the
// figure's gold has more green and no blue).
bool demo_orange(int r, int g, int b)
{
    return r > 100 && 2 * g > r && 3 * g < 2 * r && 8 * b > r && 3 * b < g;
}

// The landscape's grass: green ahead of red, red ahead of blue (the reeds'
// sea green has more blue than red, the walker's green hardly any red).
bool demo_landscape_green(int r, int g, int b)
{
    return g >= 30 && 10 * r >= 5 * g && 10 * r <= 9 * g && 10 * b >= 3 * g && 10 * b <= 6 * g;
}

// The crates are blue, the walker green, the reeds sea green (the live ones'
// models and the far ones' billboards) and the figure's cloth has red
// stripes (data/textures/demo, data/models/textures). The World fills the
// window and its view is wide: the crates, the walker and the reeds show
// left of the middle, above the stage's corner, where the figure stands.
// None of this depends on the frame rate: the crates rest where the fixed
// physics steps put them, the walker is in view from its first step to its
// last, and the reeds stand still where the script put them.
TEST(DemoWindow, TheScreenshotShowsTheCratesTheWalkerTheReedsAndTheFigure)
{
    DemoWindowDisplay server;
    if (server.display().empty())
        GTEST_SKIP() << "no virtual display: " << server.why();

    ScratchDir dir("demo_window");
    const std::string demo = dir.path() + "/demo";
    copy_demo_files(demo);
    // On the hand-driven clock the last frame catches the waving flag at the
    // same moment however fast the machine draws: a slow machine (a
    // sanitizer build, a loaded one) otherwise ends the run with the flag
    // swung behind its pole.
    std::map<std::string, std::string> environment = fixed_frame_step;
    environment.insert({{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", server.display()}});
    PelmResult result = run_pelm({"-s", "-d", demo}, dir.path(), environment);
    ASSERT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    const std::string report = dir.read("demo/report.txt");
    EXPECT_NE(report.find("\r\nscreenshot.tga written: true\r\n"), std::string::npos) << report;

    DemoScreenshot shot;
    shot.bytes = dir.read("demo/screenshot.tga");
    ASSERT_GE(shot.bytes.size(), 18u);
    ASSERT_EQ(shot.bytes[2], 2) << "not an uncompressed true-colour Targa file";
    ASSERT_EQ(shot.bytes[16], 32);
    shot.width = std::uint8_t(shot.bytes[12]) | std::uint8_t(shot.bytes[13]) << 8;
    shot.height = std::uint8_t(shot.bytes[14]) | std::uint8_t(shot.bytes[15]) << 8;
    ASSERT_EQ(shot.width, 640u);
    ASSERT_EQ(shot.height, 480u);
    shot.first = 18 + std::uint8_t(shot.bytes[0]);
    ASSERT_GE(shot.bytes.size(), shot.first + shot.width * shot.height * 4);

    const DemoColourArea crates = shot.area(demo_mostly_blue);
    const DemoColourArea walker = shot.area(demo_mostly_green);
    const DemoColourArea figure = shot.area(demo_mostly_red);
    const DemoColourArea reeds = shot.area(demo_mostly_sea_green);
    EXPECT_GT(crates.count, 100u) << "no blue crates in the screenshot";
    EXPECT_GT(walker.count, 100u) << "no green walker in the screenshot";
    EXPECT_GT(figure.count, 500u) << "no red stripes of the figure in the screenshot";
    EXPECT_GT(reeds.count, 1000u) << "no sea-green reeds in the screenshot";
    // The landscape beyond the slab, its flat ground and the hills rising
    // from it, fills the top of the World's view left and right of the
    // front wall; the blast dug a crater into it.
    std::size_t landscape = 0;
    shot.area([&](int r, int g, int b) {
        landscape += demo_landscape_green(r, g, b) ? 1 : 0;
        return false;
    });
    EXPECT_GT(landscape, 10000u) << "no landscape beyond the slab";
    const std::size_t crater = report.find("\r\nlandscape crater floor at z ");
    ASSERT_NE(crater, std::string::npos) << report;
    EXPECT_LT(std::stof(report.substr(crater + 30)), -60.0f) << report;
    const double middle = 0.5 * double(shot.width), right = 0.6 * double(shot.width);
    for (const auto& [name, seen] :
         {std::pair<const char*, DemoColourArea>{"crates", crates}, {"walker", walker}, {"reeds", reeds}}) {
        EXPECT_LT(seen.mean_x, middle) << "the " << name << " are not left of the middle";
        EXPECT_LT(seen.mean_y, double(demo_stage_top)) << "the " << name << " are not above the stage";
    }
    EXPECT_LT(figure.mean_x, double(demo_stage_right)) << "the figure is not in the stage's corner";
    EXPECT_GT(figure.mean_y, double(demo_stage_top)) << "the figure is not in the stage's corner";
    // The cloth flag blows out from its pole right of the middle. How much
    // of its face shows depends on where in its waving the last frame
    // caught it (some 140 pixels when it turns its edge to the camera, up
    // to 3500); the figure's gold shows none.
    const DemoColourArea flag = shot.area(demo_orange);
    EXPECT_GT(flag.count, 60u) << "no orange flag in the screenshot";
    EXPECT_GT(flag.mean_x, right) << "the flag is not right of the middle";

    // The stage's shadow falls on the stage's floor only: the World (here
    // the purple player's unit, right of the middle, on the side the
    // figure's shadow volume reaches out to) keeps its light. In the
    // volume's shadow most of its pixels would keep 45 % of their
    // brightness. The player stands clear of the stage's corner.
    std::vector<int> purple;
    shot.area([&purple](int r, int g, int b) {
        if (demo_purple(r, g, b))
            purple.push_back(std::max(r, b));
        return false;
    });
    ASSERT_GT(purple.size(), 500u) << "no purple player in the screenshot";
    EXPECT_GT(shot.area(demo_purple).mean_x, middle) << "the player is not right of the middle";
    std::nth_element(purple.begin(), purple.begin() + purple.size() / 2, purple.end());
    EXPECT_GT(purple[purple.size() / 2], 110) << "the player's unit lies in the stage's shadow";

    // The heads-up line "pelm demo  N fps" in the top-left corner: its 5 x 7
    // font drawn at three times its size and sampled nearest, so that every
    // pixel of the text in the rows above the figure is the text's amber
    // (FFD040), none a darker amber blended with the black behind it. (The
    // World's grey wall may reach into those rows; it is not amber.)
    // Only pixels beside the text and at least a quarter as bright count as
    // blended: smoke or debris that drifts into those rows may be any dark
    // brown, but a blurred glyph's edge lies next to its amber, between it
    // and the black behind.
    const std::size_t first_row = (std::uint8_t(shot.bytes[17]) & 0x20) != 0 ? 0 : shot.height - 34;
    const auto pixel = [&shot](std::size_t row, std::size_t x) {
        return reinterpret_cast<const std::uint8_t*>(shot.bytes.data() + shot.first +
                                                     (row * shot.width + x) * 4);
    };
    const auto is_amber = [](const std::uint8_t* p) {
        return p[2] >= 0xFD && std::abs(p[1] - 0xD0) <= 2 && std::abs(p[0] - 0x40) <= 2;
    };
    std::size_t amber = 0, blended = 0;
    for (std::size_t row = first_row; row < first_row + 34; ++row)
        for (std::size_t x = 0; x < 400; ++x) {
            const std::uint8_t* p = pixel(row, x);
            const int r = p[2], g = p[1], b = p[0];
            if (is_amber(p)) {
                ++amber;
                continue;
            }
            const bool amber_alike = r > 16 && std::abs(g * 255 - r * 0xD0) <= 12 * 255 &&
                                     std::abs(b * 255 - r * 0x40) <= 12 * 255;
            const bool beside_text = (x > 0 && is_amber(pixel(row, x - 1))) || is_amber(pixel(row, x + 1)) ||
                                     (row > first_row && is_amber(pixel(row - 1, x))) ||
                                     (row + 1 < first_row + 34 && is_amber(pixel(row + 1, x)));
            if (amber_alike && beside_text)
                ++blended;
        }
    EXPECT_GT(amber, 800u) << "no heads-up text";
    // A blurred glyph has a blended pixel along every edge, hundreds in all,
    // as many as the amber ones or more; an effect or the flag behind the text
    // may leave a few dozen, more on a slow machine where the screenshot's
    // frame catches them at other places (75 of 1,478 seen once).
    EXPECT_LT(blended * 10, amber) << "the heads-up text is blurred (" << blended << " blended pixels)";
}

// The picture of every frame, headless and (where there is a virtual display)
// in a window: the demo's copy saves the back buffer at the start of every
// update and paused update, which holds the frame drawn before. In each of
// them, after the first, the heads-up text's "pelm demo" keeps every amber
// pixel it has (nothing of the World, a falling crate say, or of the stage
// covers it) and the figure's upper half, the script's render target, small
// in the stage's corner, is never black (in the ten paused frames as well).
TEST(DemoWindow, EveryFrameShowsTheWholeTextAndTheFiguresTop)
{
    DemoWindowDisplay server;
    std::vector<std::map<std::string, std::string>> runs = {{{"SDL_VIDEODRIVER", "offscreen"}}};
    if (!server.display().empty())
        runs.push_back({{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", server.display()}});
    for (const auto& environment : runs) {
        const std::string driver = environment.at("SDL_VIDEODRIVER");
        ScratchDir dir("demo_every_frame_" + driver);
        const std::string demo = dir.path() + "/demo";
        copy_demo_files(demo);
        std::string script = dir.read("demo/data/main.tsf");
        for (const auto& [at, shot] :
             {std::pair<std::string, std::string>{
                  "\tframes := frames + 1;\n", "\tApplication.screenshot('u' + frames.string + '.tga');\n"},
              {"\tpaused_frames := paused_frames + 1;\n",
               "\tApplication.screenshot('p' + paused_frames.string + '.tga');\n"}}) {
            const std::size_t found = script.find(at);
            ASSERT_NE(found, std::string::npos) << at;
            script.insert(found + at.size(), shot);
        }
        dir.write("demo/data/main.tsf", script);
        PelmResult result = run_pelm({"-s", "-d", demo}, dir.path(), environment);
        ASSERT_EQ(result.exit_code, 255) << driver << "\n" << result.err;
        const std::string report = dir.read("demo/report.txt");
        const std::size_t frames_at = report.find("frames: ");
        ASSERT_EQ(frames_at, 0u) << report;
        const int frames = std::stoi(report.substr(8));
        std::vector<std::string> shots;
        for (int i = 2; i <= frames; ++i)
            shots.push_back("demo/u" + std::to_string(i) + ".tga");
        for (int i = 1; i <= 10; ++i)
            shots.push_back("demo/p" + std::to_string(i) + ".tga");
        std::size_t text_pixels = 0;
        for (const std::string& name : shots) {
            DemoScreenshot shot;
            shot.bytes = dir.read(name);
            ASSERT_GE(shot.bytes.size(), 18u) << name;
            shot.width = std::uint8_t(shot.bytes[12]) | std::uint8_t(shot.bytes[13]) << 8;
            shot.height = std::uint8_t(shot.bytes[14]) | std::uint8_t(shot.bytes[15]) << 8;
            ASSERT_EQ(shot.width, 640u) << name;
            ASSERT_EQ(shot.height, 480u) << name;
            shot.first = 18 + std::uint8_t(shot.bytes[0]);
            ASSERT_GE(shot.bytes.size(), shot.first + shot.width * shot.height * 4) << name;
            const bool top_first = (std::uint8_t(shot.bytes[17]) & 0x20) != 0;
            const auto pixel = [&](std::size_t x, std::size_t row_from_top) {
                const std::size_t row = top_first ? row_from_top : shot.height - 1 - row_from_top;
                return reinterpret_cast<const std::uint8_t*>(shot.bytes.data() + shot.first +
                                                             (row * shot.width + x) * 4);
            };
            // "pelm demo" fills the first 190 columns of the top 45 rows;
            // the frame rate after it changes, the name does not.
            std::size_t amber = 0;
            for (std::size_t y = 0; y < 45; ++y)
                for (std::size_t x = 0; x < 190; ++x) {
                    const std::uint8_t* p = pixel(x, y);
                    if (p[2] >= 0xFD && std::abs(p[1] - 0xD0) <= 2 && std::abs(p[0] - 0x40) <= 2)
                        ++amber;
                }
            if (text_pixels == 0)
                text_pixels = amber;
            EXPECT_GT(amber, 500u) << driver << " " << name << ": no heads-up text";
            EXPECT_EQ(amber, text_pixels) << driver << " " << name << ": something covers the heads-up text";
            // The figure's upper half: columns 285 to 355, rows 60 to 220
            // of the stage's picture, in its corner. Its colour, green to
            // gold, has green well ahead of blue, lit or in the shade; the
            // World round the corner has not (a stage drawn elsewhere would
            // leave the World there).
            std::size_t black = 0, skin = 0, seen = 0;
            for (std::size_t y = demo_stage_y(60); y < demo_stage_y(220); y += 2)
                for (std::size_t x = demo_stage_x(285); x < demo_stage_x(355); x += 2, ++seen) {
                    const std::uint8_t* p = pixel(x, y);
                    if (p[0] + p[1] + p[2] < 40)
                        ++black;
                    if (p[1] > 60 && p[1] > 2 * p[0])
                        ++skin;
                }
            EXPECT_GT(skin * 10, seen * 9)
                << driver << " " << name << ": the figure's top is not in its corner";
            EXPECT_LT(black * 10, seen) << driver << " " << name << ": the figure's top is black";
        }
    }
}

} // namespace
