// One layer: places its quad, turns its texels into RGB (YUV video, HDR to
// SDR), grades it in the editor's order in gamma-encoded space, then the
// tone curve and the 3-D LUT; writes premultiplied colour.
//
// Built once whole, where every step looks at the uniforms, and in variants
// (VARIANT defined) that keep only the steps a layer's state uses: each
// WITH_* define the compositor passes keeps one. A software rasteriser pays
// every instruction on every pixel, used or not.
layout(std140, binding = 0) uniform LayerU {
  vec4 corners[4];    // clip x, y; source u, v: top-left, top-right, bottom-left, bottom-right
  vec4 canvas_uv[4];  // the fitted rectangle on the canvas, for the vignette
  vec4 params;        // opacity, sRGB target, RGBA source, caption overlay
  vec4 yuv;           // Kr, Kb, full range, transfer (0 SDR, 1 PQ, 2 HLG)
  vec4 g0;            // temperature, tint, exposure, brightness
  vec4 g1;            // contrast, saturate, vibrance, hue (radians)
  vec4 g2;            // highlights, shadows, vignette, curve bound
  vec4 g3;            // LUT bound, balance
  vec4 hsl[8];        // h, s, l of each colour band
  vec4 grading[3];    // angle, strength, lightness of the shadows, midtones, highlights wheels
} u;

// The leading affine colour steps folded into one map (variants only):
// rows of M with the offset as their fourth members.
layout(std140, binding = 6) uniform FoldU { vec4 rows[3]; } f;

layout(binding = 1) uniform sampler2D luma_tex;
layout(binding = 2) uniform sampler2D chroma_tex;
layout(binding = 4) uniform sampler2D curve_tex;
layout(binding = 5) uniform sampler3D lut_tex;

#ifdef VERTEX_STAGE
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec2 v_canvas;

const int kOrder[6] = int[6](0, 2, 1, 1, 2, 3);

void main() {
  int i = kOrder[gl_VertexID];
  gl_Position = vec4(u.corners[i].xy, 0.0, 1.0);
  v_uv = u.corners[i].zw;
  v_canvas = u.canvas_uv[i].xy;
}
#endif

#ifdef FRAGMENT_STAGE
// What a layer is and draws into: tested on the uniforms in the whole
// shader, fixed in a variant (which defines every WITH_* as 0 or 1).
#ifdef VARIANT
#define OVERLAY (WITH_OVERLAY != 0)
#define RGBA_SOURCE (WITH_RGBA != 0)
#define SRGB_TARGET (WITH_SRGB != 0)
#define FULL_RANGE (WITH_FULL_RANGE != 0)
#define HDR_SOURCE (WITH_HDR != 0)
#else
#define OVERLAY (u.params.w > 0.5)
#define RGBA_SOURCE (u.params.z > 0.5)
#define SRGB_TARGET (u.params.y > 0.5)
#define FULL_RANGE (u.yuv.z > 0.5)
#define HDR_SOURCE (u.yuv.w > 0.5)
#define WITH_BALANCE 1
#define WITH_EXPOSURE 1
#define WITH_BRIGHTNESS 1
#define WITH_CONTRAST 1
#define WITH_HIGHLIGHTS 1
#define WITH_SHADOWS 1
#define WITH_SATURATE 1
#define WITH_VIBRANCE 1
#define WITH_CURVE 1
#define WITH_BANDS 1
#define WITH_WHEELS 1
#define WITH_HUE 1
#define WITH_VIGNETTE 1
#define WITH_LUT 1
#define WITH_FOLD 0
#define WITH_FOLD_MATRIX 0
#define WITH_FETCH 0
#endif

// A picture drawn texel for texel onto its target is read unfiltered: the
// texel under each pixel's centre is what filtering would give there, and a
// software rasteriser saves the filter's four reads and their weights.
#if WITH_FETCH
#define PICTURE_AT(uv) texelFetch(luma_tex, ivec2((uv) * vec2(textureSize(luma_tex, 0))), 0)
#else
#define PICTURE_AT(uv) textureLod(luma_tex, (uv), 0.0)
#endif

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec2 v_canvas;
layout(location = 0) out vec4 out_color;

float luma(vec3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

float smooth01(float a, float b, float x) {
  float t = clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

float gmod(float x, float y) { return x - y * floor(x / y); }

float to_linear1(float x) { return x <= 0.04045 ? x / 12.92 : pow((x + 0.055) / 1.055, 2.4); }
vec3 to_linear(vec3 c) { return vec3(to_linear1(c.r), to_linear1(c.g), to_linear1(c.b)); }

float to_srgb1(float x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055; }

vec3 hdr_to_sdr(vec3 e) {
  vec3 nits;
  if (u.yuv.w < 1.5) {
    const float m1 = 0.1593017578125;
    const float m2 = 78.84375;
    const float c1 = 0.8359375;
    const float c2 = 18.8515625;
    const float c3 = 18.6875;
    vec3 p = pow(max(e, vec3(0.0)), vec3(1.0 / m2));
    nits = 10000.0 * pow(max(p - c1, vec3(0.0)) / (c2 - c3 * p), vec3(1.0 / m1));
  } else {
    vec3 x = clamp(e, 0.0, 1.0);
    vec3 scene;
    for (int i = 0; i < 3; ++i) {
      scene[i] = x[i] <= 0.5 ? x[i] * x[i] / 3.0 : (exp((x[i] - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
    }
    float ys = 0.2627 * scene.r + 0.6780 * scene.g + 0.0593 * scene.b;
    nits = 1000.0 * pow(max(ys, 1e-6), 0.2) * scene;
  }
  vec3 lin = nits / 203.0;
  vec3 c = max(vec3(1.6605 * lin.r - 0.5876 * lin.g - 0.0728 * lin.b,
                    -0.1246 * lin.r + 1.1329 * lin.g - 0.0083 * lin.b,
                    -0.0182 * lin.r - 0.1006 * lin.g + 1.1187 * lin.b),
               vec3(0.0));
  float l = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  const float lw = 1000.0 / 203.0;
  float lt = l * (1.0 + l / (lw * lw)) / (1.0 + l);
  c = clamp(c * lt / max(l, 1e-6), 0.0, 1.0);
  return vec3(to_srgb1(c.r), to_srgb1(c.g), to_srgb1(c.b));
}

vec3 hsl_bands(vec3 c) {
  const float centres[8] = float[8](0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 270.0, 300.0);
  vec3 x = clamp(c, 0.0, 1.0);
  float mx = max(x.r, max(x.g, x.b));
  float mn = min(x.r, min(x.g, x.b));
  float chroma = mx - mn;
  float L = (mx + mn) / 2.0;
  float S = 0.0;
  float H = 0.0;
  if (chroma >= 1e-6) {
    S = chroma / (1.0 - abs(2.0 * L - 1.0));
    if (mx == x.r) {
      H = (x.g - x.b) / chroma;
    } else if (mx == x.g) {
      H = (x.b - x.r) / chroma + 2.0;
    } else {
      H = (x.r - x.g) / chroma + 4.0;
    }
    H *= 60.0;
    if (H < 0.0) H += 360.0;
  }
  float sum_w = 1e-4;
  float shift = 0.0;
  float sat_w = 0.0;
  float lum = 0.0;
  for (int i = 0; i < 8; ++i) {
    float d = abs(gmod(H - centres[i] + 540.0, 360.0) - 180.0);
    float w = 1.0 - smooth01(0.0, 60.0, d);
    sum_w += w;
    shift += w * (u.hsl[i].x / 100.0) * 30.0;
    sat_w += w * (1.0 + u.hsl[i].y / 100.0);
    lum += w * (u.hsl[i].z / 100.0) * 0.5;
  }
  float H2 = gmod(H + S * shift + 360.0, 360.0);
  float S2 = S + (S * sat_w / sum_w - S) * S;
  float L2 = clamp(L + S * lum, 0.0, 1.0);
  float C = (1.0 - abs(2.0 * L2 - 1.0)) * S2;
  float X = C * (1.0 - abs(gmod(H2 / 60.0, 2.0) - 1.0));
  float m = L2 - C / 2.0;
  vec3 rgb;
  if (H2 < 60.0) {
    rgb = vec3(C, X, 0.0);
  } else if (H2 < 120.0) {
    rgb = vec3(X, C, 0.0);
  } else if (H2 < 180.0) {
    rgb = vec3(0.0, C, X);
  } else if (H2 < 240.0) {
    rgb = vec3(0.0, X, C);
  } else if (H2 < 300.0) {
    rgb = vec3(X, 0.0, C);
  } else {
    rgb = vec3(C, 0.0, X);
  }
  return rgb + m;
}

vec3 hsv(float h, float s, float v) {
  vec3 k = vec3(5.0, 3.0, 1.0);
  return v * (1.0 + (clamp(abs(fract(h + k / 6.0) * 6.0 - 3.0) - 1.0, 0.0, 1.0) - 1.0) * s);
}

vec3 grade(vec3 c, vec2 canvas) {
#if WITH_FOLD
  vec3 offset = vec3(f.rows[0].w, f.rows[1].w, f.rows[2].w);
#if WITH_FOLD_MATRIX
  c = vec3(dot(f.rows[0].xyz, c), dot(f.rows[1].xyz, c), dot(f.rows[2].xyz, c)) + offset;
#else
  c = c * vec3(f.rows[0].x, f.rows[1].y, f.rows[2].z) + offset;
#endif
#endif
#if WITH_BALANCE
  c *= vec3(1.0 + WHITE_BALANCE_GAIN * u.g0.x, 1.0 - WHITE_BALANCE_GAIN * u.g0.y, 1.0 - WHITE_BALANCE_GAIN * u.g0.x);
#endif
#if WITH_EXPOSURE
  c *= exp2(u.g0.z);
#endif
#if WITH_BRIGHTNESS
  c *= u.g0.w;
#endif
#if WITH_CONTRAST
  c = 0.5 + (c - 0.5) * (1.0 + u.g1.x);
#endif
#if WITH_HIGHLIGHTS
  c *= 1.0 + u.g2.x * smooth01(0.5, 1.0, luma(c)) * 0.7;
#endif
#if WITH_SHADOWS
  c *= 1.0 + u.g2.y * (1.0 - smooth01(0.0, 0.5, luma(c))) * 0.7;
#endif
#if WITH_SATURATE
  float y = luma(c);
  c = y + (c - y) * u.g1.y;
#endif
#if WITH_VIBRANCE
  float yv = luma(c);
  float chroma = max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b));
  c = yv + (c - yv) * (1.0 + u.g1.z * (1.0 - smooth01(0.0, 1.0, chroma)));
#endif
#if WITH_CURVE
  if (u.g2.w > 0.5) {
    c = vec3(textureLod(curve_tex, vec2(clamp(c.r, 0.0, 1.0), 0.5), 0.0).r,
             textureLod(curve_tex, vec2(clamp(c.g, 0.0, 1.0), 0.5), 0.0).r,
             textureLod(curve_tex, vec2(clamp(c.b, 0.0, 1.0), 0.5), 0.0).r);
  }
#endif
#if WITH_BANDS
  float bands = 0.0;
  for (int i = 0; i < 8; ++i) bands += abs(u.hsl[i].x) + abs(u.hsl[i].y) + abs(u.hsl[i].z);
  if (bands > 0.0) c = hsl_bands(c);
#endif
#if WITH_WHEELS
  float wheels = 0.0;
  for (int i = 0; i < 3; ++i) wheels += abs(u.grading[i].y) + abs(u.grading[i].z);
  if (wheels > 0.0) {
    float yg = clamp(luma(c) + u.g3.y / 200.0, 0.0, 1.0);
    float ws = 1.0 - smooth01(0.0, 0.5, yg);
    float wh = smooth01(0.5, 1.0, yg);
    float wm = max(0.0, 1.0 - ws - wh);
    vec3 ts = (hsv(u.grading[0].x / 360.0, 1.0, 1.0) - 0.5) * (u.grading[0].y / 100.0);
    vec3 tm = (hsv(u.grading[1].x / 360.0, 1.0, 1.0) - 0.5) * (u.grading[1].y / 100.0);
    vec3 th = (hsv(u.grading[2].x / 360.0, 1.0, 1.0) - 0.5) * (u.grading[2].y / 100.0);
    c += 0.6 * (ts * ws + tm * wm + th * wh);
    c += 0.5 * (u.grading[0].z / 100.0 * ws + u.grading[1].z / 100.0 * wm + u.grading[2].z / 100.0 * wh);
  }
#endif
#if WITH_HUE
  float hue = u.g1.w;
  if (abs(hue) >= 1e-5) {
    float co = cos(hue);
    float si = sin(hue);
    c = vec3((0.213 + 0.787 * co - 0.213 * si) * c.r + (0.715 - 0.715 * co - 0.715 * si) * c.g +
                 (0.072 - 0.072 * co + 0.928 * si) * c.b,
             (0.213 - 0.213 * co + 0.143 * si) * c.r + (0.715 + 0.285 * co + 0.140 * si) * c.g +
                 (0.072 - 0.072 * co - 0.283 * si) * c.b,
             (0.213 - 0.213 * co - 0.787 * si) * c.r + (0.715 - 0.715 * co + 0.715 * si) * c.g +
                 (0.072 + 0.928 * co + 0.072 * si) * c.b);
  }
#endif
#if WITH_VIGNETTE
  if (u.g2.z > 0.0) {
    float d = distance(canvas, vec2(0.5));
    c *= 1.0 - u.g2.z * smoothstep(0.30, 0.95, d) * 0.85;
  }
#endif
  c = clamp(c, 0.0, 1.0);
#if WITH_LUT
  if (u.g3.x > 0.5) c = clamp(textureLod(lut_tex, c, 0.0).rgb, 0.0, 1.0);
#endif
  return c;
}

void main() {
  bool srgb = SRGB_TARGET;
  if (OVERLAY) {
    vec4 t = PICTURE_AT(v_uv);
    if (srgb) t.rgb = to_linear(t.rgb / max(t.a, 1e-5)) * t.a;
    out_color = t * u.params.x;
    return;
  }
  vec3 rgb;
  float alpha = 1.0;
  if (RGBA_SOURCE) {
    vec4 t = PICTURE_AT(v_uv);
    rgb = t.rgb;
    alpha = t.a;
  } else {
    float Y = PICTURE_AT(v_uv).r;
    vec2 uv = textureLod(chroma_tex, v_uv, 0.0).rg;
    if (FULL_RANGE) {
      uv -= 128.0 / 255.0;
    } else {
      Y = (Y - 16.0 / 255.0) * 255.0 / 219.0;
      uv = (uv - 128.0 / 255.0) * 255.0 / 224.0;
    }
    float kr = u.yuv.x;
    float kb = u.yuv.y;
    float R = Y + 2.0 * (1.0 - kr) * uv.y;
    float B = Y + 2.0 * (1.0 - kb) * uv.x;
    float G = (Y - kr * R - kb * B) / (1.0 - kr - kb);
    rgb = vec3(R, G, B);
    if (HDR_SOURCE) rgb = hdr_to_sdr(rgb);
    rgb = clamp(rgb, 0.0, 1.0);
  }
  rgb = grade(rgb, v_canvas);
  if (srgb) rgb = to_linear(rgb);
  alpha = clamp(alpha, 0.0, 1.0) * u.params.x;
  out_color = vec4(rgb * alpha, alpha);
}
#endif
