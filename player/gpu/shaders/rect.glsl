// Flat premultiplied rectangles in window pixels, y down, one instance each.
layout(std140, binding = 0) uniform Screen {
  vec4 size;  // width, height, 0, 0
} screen;

#ifdef VERTEX_STAGE
layout(location = 0) in vec4 rect;   // x0, y0, x1, y1
layout(location = 1) in vec4 color;  // premultiplied
layout(location = 0) out vec4 v_color;

const vec2 kCorners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  vec2 c = kCorners[gl_VertexID];
  float px = rect.x + (rect.z - rect.x) * c.x;
  float py = rect.y + (rect.w - rect.y) * c.y;
  gl_Position = vec4(px / screen.size.x * 2.0 - 1.0, 1.0 - py / screen.size.y * 2.0, 0.0, 1.0);
  v_color = color;
}
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;

void main() { out_color = v_color; }
#endif
