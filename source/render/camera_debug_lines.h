#pragma once
// Debug drawing of a camera's view volume as coloured lines: the near and
// far rectangles and the four edges joining them, or a single rectangle at
// a chosen depth. Both use the view matrix of the camera's last update.
// The forms without a line object draw into the first global line object
// and do nothing while the global line objects have not been made.

namespace tvx {

class Camera;
class LineObject3D;

// 0xAARRGGBB of (r, g, b, 1) with each channel clamped to [0, 1].
unsigned clamped_colour(float r, float g, float b);

void debug_draw_frustum(const Camera& camera, LineObject3D& lines, float r, float g, float b);
void debug_draw_custom_clip_plane(const Camera& camera, LineObject3D& lines, float depth, float r, float g,
                                  float b);

// Makes the cameras' own debug drawing (and so their script members) draw
// through the two forms below.
void install_camera_debug_drawing();

void debug_draw_frustum(const Camera& camera, float r, float g, float b);
void debug_draw_custom_clip_plane(const Camera& camera, float depth, float r, float g, float b);

} // namespace tvx
