/*
 * Tells whether a parameter name belongs to a given kind of effect or synth. names picks the list
 * for the kind and allowed searches it, so an unknown kind, which has an empty list, refuses every
 * name. Only names are judged here, not values or their ranges. The lists are compile-time
 * constants, so calls from several threads need no lock.
 */
#include "quillmoor/audio_service/params.h"

#include <algorithm>
#include <array>
#include <span>

namespace quillmoor::audio_params {
namespace {

// Each list is sorted so a lookup is a binary search.
constexpr std::array<std::string_view, 14> kEq{"band_a_db", "band_a_hz", "band_a_q", "band_b_db", "band_b_hz",
                                               "band_b_q",  "high_db",   "high_hz",  "hpf_hz",    "hpf_on",
                                               "low_db",    "low_hz",    "lpf_hz",   "lpf_on"};
// The declared length must match the entries. A length too large would add empty names at the end,
// and an empty name sorts before all others, so the order the search relies on would be broken.
constexpr std::array<std::string_view, 12> kCompressor{
    "attack_ms", "auto_makeup", "detector",   "knee_db",         "lookahead_ms", "makeup_db",
    "mix",       "ratio",       "release_ms", "sidechain_hp_hz", "stereo_link",  "threshold_db"};
// Order is by character code, where the underscore comes before the lower-case letters. That is
// why mod_rate_hz stands ahead of mode.
constexpr std::array<std::string_view, 15> kDelay{"drive", "ducking",      "feedback",    "high_cut_hz", "low_cut_hz",
                                                  "mix",   "mod_depth_ms", "mod_rate_hz", "mode",        "note_value",
                                                  "sync",  "tempo_bpm",    "time_ms_l",   "time_ms_r",   "width"};
// Shares names such as mix and width with the delay, but the depth is mod_depth here and
// mod_depth_ms there, so a name accepted for one effect may be refused for the other.
constexpr std::array<std::string_view, 11> kReverb{"damping",     "decay_s", "diffusion", "high_cut_hz",
                                                   "low_cut_hz",  "mix",     "mod_depth", "mod_rate_hz",
                                                   "predelay_ms", "size",    "width"};
// The prefixes op1 to op4 each carry the same six endings, which makes 24 of the 40 names. A
// further prefix would need its six entries placed in sorted order, ahead of release.
constexpr std::array<std::string_view, 40> kFm{
    "algorithm",   "attack",      "bpm",        "decay",      "feedback",    "filter_cutoff", "filter_env",
    "filter_res",  "glide_time",  "muted",      "op1_attack", "op1_decay",   "op1_level",     "op1_ratio",
    "op1_release", "op1_sustain", "op2_attack", "op2_decay",  "op2_level",   "op2_ratio",     "op2_release",
    "op2_sustain", "op3_attack",  "op3_decay",  "op3_level",  "op3_ratio",   "op3_release",   "op3_sustain",
    "op4_attack",  "op4_decay",   "op4_level",  "op4_ratio",  "op4_release", "op4_sustain",   "release",
    "resonance",   "sustain",     "tone_hz",    "volume",     "waveform"};
// A name that begins another sorts first, as filter_env does before filter_env_amount and
// filter_res before filter_resonance. Each needs its own entry because a lookup matches the whole
// name.
constexpr std::array<std::string_view, 36> kWavetable{"attack",
                                                      "bpm",
                                                      "chorus_depth",
                                                      "chorus_enabled",
                                                      "chorus_mix",
                                                      "chorus_rate",
                                                      "decay",
                                                      "detune",
                                                      "filter_attack",
                                                      "filter_cutoff",
                                                      "filter_decay",
                                                      "filter_env",
                                                      "filter_env_amount",
                                                      "filter_release",
                                                      "filter_res",
                                                      "filter_resonance",
                                                      "filter_sustain",
                                                      "glide_time",
                                                      "lfo_depth",
                                                      "lfo_rate",
                                                      "mod_depth",
                                                      "mod_speed",
                                                      "muted",
                                                      "noise_mix",
                                                      "osc2_mix",
                                                      "osc2_table_index",
                                                      "osc2_table_position",
                                                      "release",
                                                      "resonance",
                                                      "sustain",
                                                      "table_index",
                                                      "table_position",
                                                      "tone_hz",
                                                      "unison_count",
                                                      "unison_spread",
                                                      "volume"};
// Accepts filter_res and resonance but not filter_resonance, which the wavetable list has as well.
constexpr std::array<std::string_view, 23> kWarmbass{
    "attack",          "body_amount",     "body_freq",  "bpm",          "decay",      "detune",
    "drive",           "filter_cutoff",   "filter_env", "filter_res",   "glide_time", "muted",
    "pitch_env_decay", "pitch_env_depth", "preset",     "release",      "resonance",  "sat_type",
    "sub_mix",         "sustain",         "tone_hz",    "use_triangle", "volume"};
// The one synth list here without attack, sustain, release or resonance, so those names are
// refused for this kind.
constexpr std::array<std::string_view, 13> kSub808{
    "bpm",       "cutoff",           "decay",           "drive",   "filter_cutoff", "glide_time", "muted",
    "pitch_env", "pitch_env_amount", "pitch_env_decay", "tone_hz", "tune",          "volume"};
// The piano and the sampler share one voice and one parameter set.
constexpr std::array<std::string_view, 18> kSampleVoice{
    "attack",           "bpm",        "cutoff",  "decay",       "filter_cutoff",   "filter_env", "filter_env_amount",
    "filter_resonance", "glide_time", "muted",   "pitch_cents", "pitch_semitones", "release",    "resonance",
    "root_note",        "sustain",    "tone_hz", "volume"};

}  // namespace

// Kinds are compared exactly, including case. The span points at static arrays, so it stays valid
// after the call. The kinds match kEffects and kSynths in protocol.cpp, and one added there
// without a branch here would have all its parameter names refused.
std::span<const std::string_view> names(std::string_view kind) {
  if (kind == "eq") return kEq;
  if (kind == "compressor") return kCompressor;
  if (kind == "delay") return kDelay;
  if (kind == "reverb") return kReverb;
  if (kind == "fm") return kFm;
  if (kind == "wavetable") return kWavetable;
  if (kind == "warmbass") return kWarmbass;
  if (kind == "sub808") return kSub808;
  if (kind == "piano" || kind == "sampler") return kSampleVoice;
  return {};
}

// For example, "threshold_db" is found for "compressor", but "threshold" is not, since a prefix is
// no match. "mod_speed" passes for "wavetable" and fails for "reverb", which lists mod_rate_hz
// instead.
bool allowed(std::string_view kind, std::string_view name) {
  auto list = names(kind);
  return std::binary_search(list.begin(), list.end(), name);
}

}  // namespace quillmoor::audio_params
