// No allocation or free under a session's state lock, nor in the render
// callback, for the synthesizer paths: counted by a global allocation hook.
#include <atomic>
#include <cstdlib>
#include <new>

#include "quillmoor/audio/mixer/callback.h"
#include "quillmoor/audio/mixer/wav.h"
#include "synth_test_support.h"

namespace {

// Counts frees as well as allocations. The hooks below can run on any thread and before main, so
// it is atomic and constant-initialized.
std::atomic<long> g_under_lock{0};
thread_local bool t_watch = false;  // set around a direct render

// Counts only while the calling thread holds a StateLock or has set t_watch, so what gtest and the
// test bodies allocate in between is ignored. Relaxed order is enough for a plain tally.
void note_allocation() {
  if (t_watch || quillmoor::audio::StateLock::held_here()) g_under_lock.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
  note_allocation();
  // malloc(0) may return null, which would read as out of memory, so a zero-size request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  note_allocation();
  const std::size_t align = std::size_t(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// The nothrow forms too: otherwise a sanitizer's own nothrow new would hand
// out blocks that the delete above frees with free().
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // Going through the throwing form counts the request once. The exception has to be caught here,
  // as one leaving a noexcept function ends the process.
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  // Deleting null is legal and frees nothing, so it is not counted.
  if (p) note_allocation();
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// The aligned forms can end in the same free(), which also releases blocks from aligned_alloc.
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace quillmoor::audio::testing {
namespace {

TEST(SynthMemory, NothingIsAllocatedOrFreedUnderTheStateLock) {
  TempDir dir;
  const auto dc = write_tone(dir, "dc.wav", 48000, 0, 0.5);
  const auto sine = write_tone(dir, "sine.wav", 48000, 440, 0.5);
  std::vector<SynthEventNote> notes;
  // 7919 is odd, so its multiples modulo 4096 are all different: 4096 distinct start beats from 0
  // up to just under 64, out of order (0, 59.73, 55.47, ...). Any ordering or copying of the list
  // must therefore happen outside the lock.
  for (int i = 0; i < 4096; ++i) notes.push_back(event(40 + i % 40, double((i * 7919) % 4096) / 64, 0.25));
  SynthRig r;
  auto& m = r.mixer();
  ASSERT_TRUE(m.load_track(r.id, "clip", sine));
  // Drops whatever the setup counted; from here to the end of the test every mixer call must leave
  // the count at zero.
  g_under_lock = 0;
  // Enough tracks that the track list and its index grow several times.
  for (int t = 0; t < 40; ++t) {
    const std::string id = "t-with-a-name-too-long-for-small-strings-" + std::to_string(t);
    ASSERT_TRUE(m.create_synth_track(r.id, id, t % 2 ? "piano" : "sampler"));
  }
  // The id already names the loaded audio track, and on the next line the sampler. Whatever these
  // calls discard must be freed outside the lock.
  ASSERT_TRUE(m.create_synth_track(r.id, "clip", "sampler"));
  ASSERT_TRUE(m.create_synth_track(r.id, "clip", "piano"));
  const std::string sampler = "t-with-a-name-too-long-for-small-strings-0";
  const std::string piano = "t-with-a-name-too-long-for-small-strings-1";
  // The second and third rounds find a clip and a sample already set, so replacing them is covered
  // as well as the first load.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.set_synth_event_clip(r.id, sampler, 0, 480000, notes, 64, 0));
    ASSERT_TRUE(m.set_synth_event_clip(r.id, piano, 0, 480000, notes, 64, 16));
    ASSERT_TRUE(m.load_sampler_sample(r.id, sampler, i % 2 ? dc : sine));
    ASSERT_TRUE(m.load_sampler_sample(r.id, piano, dc));  // dropped
  }
  // Twenty different note and layer pairs, from (30, 0) to (49, 3).
  for (int z = 0; z < 20; ++z) ASSERT_TRUE(m.load_piano_sample(r.id, piano, 30 + z, z % 4, dc));
  ASSERT_TRUE(m.load_piano_sample(r.id, piano, 30, 0, sine));  // already there
  ASSERT_TRUE(m.set_synth_params(r.id, piano, {{"attack", 0.01}, {"bpm", 90}}));
  ASSERT_TRUE(m.synth_note_on(r.id, piano, 60, 1));
  ASSERT_TRUE(m.synth_note_off(r.id, piano, 60));
  ASSERT_TRUE(m.finalize_piano_bank(r.id, piano));
  ASSERT_TRUE(m.clear_synth_event_clip(r.id, sampler));
  ASSERT_TRUE(m.clear_synth_event_clip(r.id, piano));
  EXPECT_EQ(g_under_lock.load(), 0);
}

TEST(SynthMemory, RenderingSynthTracksAllocatesNothing) {
  TempDir dir;
  auto samples = decode_wav_mono(write_tone(dir, "s.wav", 48000, 440, 1), 48000);
  ASSERT_TRUE(samples);
  SharedState shared(48000);
  for (const char* kind : {"sampler", "piano", "warmbass", "sub808"}) {
    TrackData t;
    t.id = kind;
    t.fx = std::make_unique<effects::FxChain>(48000);
    t.instrument = synths::InstrumentSlot::from_type(kind, 48000);
    ASSERT_TRUE(t.instrument);
    std::vector<float> copy = *samples;
    if (auto* p = t.instrument->piano()) {
      p->zones().reserve(1);
      p->add_zone(copy, 60, 0);
    } else {
      t.instrument->load_sample(copy);  // kept only by the sampler
    }
    std::vector<synths::NoteEvent> notes{{0, 0.5, 60, 1}, {0.25, 0.5, 64, 1}, {0.5, 4, 67, 0.5f}};
    // The third note lasts 4 beats in a loop of 2, so it is still held when the loop wraps.
    t.instrument->set_event_clip(0, 96000, notes, 4, 2);
    t.instrument->note_on(72, 1);
    shared.state.tracks.push_back(std::move(t));
  }
  shared.state.playing = true;
  std::vector<float> buffer(512);
  // Watching starts only after the buffer and tracks exist. The flag is per thread, which works
  // because render_block is called directly on this one.
  t_watch = true;
  // 512 floats are 256 stereo frames, so 400 blocks make 102400 frames: past the loop wrap at
  // 48000 and the clip's end at 96000.
  for (int i = 0; i < 400; ++i) render_block(shared, 2, buffer.data(), buffer.size());
  t_watch = false;
  EXPECT_EQ(g_under_lock.load(), 0);
  // Shows that sound was really rendered; silent tracks could pass the zero count without proving
  // anything.
  EXPECT_GT(shared.state.master_peak, 0.0f);
}

}  // namespace
}  // namespace quillmoor::audio::testing
