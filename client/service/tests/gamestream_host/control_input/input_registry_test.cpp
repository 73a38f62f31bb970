// The input registry with recording senders: ordering of late and repeated transitions, the
// lock-key mask rewrite, serial-number wrap, bindings shared, replaced and refused, and the
// release of what sessions hold, with one retry of a failed release.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gamestream_host/input_registry.h"
#include "logging/setup.h"
#include "packets.h"
#include "recording_sender.h"

namespace {

using namespace gamestream_host;
using namespace gs_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string step(const base::Result<InputStep>& r) {
  if (!r) return r.error();
  return *r == InputStep::Dispatched ? "dispatched" : "stale";
}

struct Session {
  RecordingSender rec;
  InputRegistry registry;
  InputOrderTracker tracker;
  Session() { EXPECT_TRUE(register_input_sender(registry, 1, 1, rec.sender)); }
  std::string run(const Bytes& body, std::uint32_t sequence) {
    return step(run_input_step(body, 1, sequence, tracker, registry));
  }
};

TEST(InputOrdering, ALatePressAfterItsReleaseIsStaleAndNotInjected) {
  logging::ScopedCapture cap("debug");
  Session s;
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x1E), 1, s.registry));  // held before the sequence of events
  s.rec.clear();
  EXPECT_EQ(s.run(key(false, 0x1E, 11), 11), "dispatched");
  EXPECT_EQ(s.run(key(true, 0x1E, 10), 10), "stale");
  EXPECT_EQ(s.run(key(true, 0x1E, 11), 11), "stale") << "an equal sequence is not newer";
  EXPECT_THAT(s.rec.events(), ElementsAre("key 0x1E up"));
  EXPECT_EQ(s.tracker.last(InputKey::key(0x1E)), 11u);
  EXPECT_THAT(s.registry.binding->held.at(1).keys, IsEmpty()) << "the newer release stands";
  EXPECT_THAT(
      cap.short_lines(),
      ::testing::Contains("DEBUG velmora_host::gamestream_host: Acknowledging stale GameStream input transition "
                          "for session 1 sequence 10 without dispatch"));
}

TEST(InputOrdering, LockMaskKeepsOnlyTheFreshKeys) {
  Session s;
  ASSERT_EQ(s.run(input(9, {2, 2}, 20), 20), "dispatched");  // Caps Lock at 20
  s.rec.clear();
  s.rec.system->locks = 2;
  ASSERT_EQ(s.run(input(9, {7, 7}, 15), 15), "dispatched");
  // Mask 5: Num and Scroll Lock go on; Caps Lock, committed later, is not touched.
  EXPECT_THAT(s.rec.events(), ElementsAre("key 0x45 down", "key 0x45 up", "key 0x46 down", "key 0x46 up"));
  EXPECT_EQ(s.tracker.last(InputKey::lock_key(0)), 15u);
  EXPECT_EQ(s.tracker.last(InputKey::lock_key(1)), 20u);
  EXPECT_EQ(s.tracker.last(InputKey::lock_key(2)), 15u);
  // No fresh lock key at all: stale.
  EXPECT_EQ(s.run(input(9, {0, 7}, 14), 14), "stale");
  // Mask 0: no transitions, dispatched as it is.
  EXPECT_EQ(s.run(input(9, {0, 0}, 3), 3), "dispatched");
}

TEST(InputOrdering, SerialOrderWrapsAndMovesAreNeverStale) {
  struct Case {
    std::uint32_t stored, sequence;
    bool fresh;
  };
  for (auto c :
       {Case{0xFFFFFFF0u, 5, true}, Case{0xFFFFFFF0u, 0xFFFFFFF0u, false}, Case{5, 0xFFFFFFF0u, false},
        Case{1000, 1001, true}, Case{1000, 999, false}, Case{0, 0x80000000u, false}, Case{0, 0x7FFFFFFFu, true}}) {
    InputOrderTracker t;
    t.commit({InputKey::key(0x2A), c.stored});
    EXPECT_EQ(t.check(c.sequence, InputKey::key(0x2A)).has_value(), c.fresh) << c.stored << " then " << c.sequence;
    EXPECT_TRUE(t.check(c.sequence, InputKey::key(0x2B))) << "another key has no stored sequence";
  }
  Session s;
  ASSERT_EQ(s.run(key(true, 0x1E, 0xFFFFFFF0u), 0xFFFFFFF0u), "dispatched");
  EXPECT_EQ(s.run(key(false, 0x1E, 5), 5), "dispatched");
  for (std::uint32_t seq : {1u, 0u, 0x80000000u}) EXPECT_EQ(s.run(words(6, 10, 10, seq), seq), "dispatched");
}

TEST(InputOrdering, AFailedDispatchCommitsNothing) {
  Session s;
  s.rec.system->inserted_script = {0};
  EXPECT_EQ(s.run(key(true, 0x1E, 9), 9), "Key XTest failed: injection refused");
  EXPECT_FALSE(s.tracker.last(InputKey::key(0x1E)));
  EXPECT_EQ(s.run(key(true, 0x1E, 9), 9), "dispatched") << "the resend is checked against the old sequences";
  EXPECT_EQ(s.run(input(2, {0, 3}, 10), 10), "Mouse button state is invalid");
}

TEST(InputRegistry, SessionsSharingABindingReleaseTheirOwnHeldInputs) {
  RecordingSender rec;
  InputRegistry reg;
  ASSERT_TRUE(register_input_sender(reg, 10, 3, rec.sender));  // A
  ASSERT_TRUE(register_input_sender(reg, 11, 3, rec.sender));  // B
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x2A), 10, reg));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x2A), 11, reg));
  ASSERT_TRUE(dispatch_input_packet(input(16, {2, 0, 4, 1}), 11, reg));
  ASSERT_TRUE(dispatch_input_packet(input(2, {0, 1}), 10, reg));
  rec.clear();

  release_held_inputs(reg, 10);
  EXPECT_THAT(rec.events(), ElementsAre("key 0x2A up", "button flags 0x4 up"));
  EXPECT_THAT(rec.pad_ops(), IsEmpty()) << "the pads stay while B is bound";
  ASSERT_TRUE(reg.binding);
  EXPECT_THAT(reg.binding->sessions, ElementsAre(11u));
  EXPECT_EQ(dispatch_input_packet(key(true, 0x1E), 10, reg).error(), kNoInputSender);
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x1F), 11, reg)) << "B keeps injecting";
  rec.clear();

  release_held_inputs(reg, 11);
  EXPECT_THAT(rec.events(), ElementsAre("key 0x1F up", "key 0x2A up"));
  EXPECT_THAT(rec.pad_ops(), ElementsAre("1 submit", "1 unplug", "1 release"));  // its button up, then all pads
  EXPECT_FALSE(reg.binding) << "the last session out empties the registry";
  release_held_inputs(reg, 11);  // nothing bound: nothing happens
}

TEST(InputRegistry, GenerationsJoinConflictAndReplace) {
  RecordingSender old_one, other, newer;
  InputRegistry reg;
  ASSERT_TRUE(register_input_sender(reg, 1, 7, old_one.sender));
  EXPECT_EQ(register_input_sender(reg, 3, 7, other.sender).error(),
            "Conflicting GameStream input sender for capture generation 7");
  EXPECT_THAT(reg.binding->sessions, ElementsAre(1u));
  ASSERT_TRUE(register_input_sender(reg, 3, 6, other.sender)) << "a lower generation joins";
  EXPECT_EQ(reg.binding->sender, old_one.sender);
  EXPECT_THAT(reg.binding->sessions, ElementsAre(1u, 3u));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x2A), 1, reg));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x2A), 3, reg));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x1D), 3, reg));
  old_one.clear();

  ASSERT_TRUE(register_input_sender(reg, 4, 8, newer.sender));
  // Everything held goes up once, through the old sender, which also unplugs its pads.
  EXPECT_THAT(old_one.events(), ElementsAre("key 0x1D up", "key 0x2A up"));
  EXPECT_THAT(newer.events(), IsEmpty());
  EXPECT_EQ(reg.binding->sender, newer.sender);
  EXPECT_EQ(reg.binding->generation, 8u);
  EXPECT_THAT(reg.binding->sessions, ElementsAre(1u, 3u, 4u));
  EXPECT_EQ(reg.binding->held.size(), 1u);
  EXPECT_TRUE(reg.binding->held.at(4) == HeldInputs{});
  auto s = input_sender_for_session(reg, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, newer.sender);
  EXPECT_EQ(input_sender_for_session(reg, 9).error(), kNoInputSender);
}

TEST(InputRegistry, AFailingReleaseWarnsOnceAndIsTriedOnceMore) {
  logging::ScopedCapture cap("warn");
  RecordingSender rec;
  InputRegistry reg;
  ASSERT_TRUE(register_input_sender(reg, 1, 1, rec.sender));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x1E), 1, reg));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x1F), 1, reg));
  rec.clear();
  rec.system->inserted_script = {0, 0};  // both calls for the first key fail
  rec.system->error = "BadAccess";
  release_held_inputs(reg, 1);
  EXPECT_THAT(rec.events(), ElementsAre("key 0x1E up", "key 0x1E up", "key 0x1F up"));
  EXPECT_THAT(cap.short_lines(), ElementsAre("WARN velmora_host::gamestream_host: Retrying GameStream key release "
                                             "after session error: Key XTest failed: BadAccess"));

  // The host's stop: the teardown texts, every key once across sessions.
  ASSERT_TRUE(register_input_sender(reg, 1, 1, rec.sender));
  ASSERT_TRUE(register_input_sender(reg, 2, 1, rec.sender));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x2A), 1, reg));
  ASSERT_TRUE(dispatch_input_packet(key(true, 0x2A), 2, reg));
  rec.clear();
  rec.system->inserted_script = {0};
  clear_input_registry(reg);
  EXPECT_THAT(rec.events(), ElementsAre("key 0x2A up", "key 0x2A up"));
  EXPECT_EQ(cap.short_lines().back(),
            "WARN velmora_host::gamestream_host: Retrying GameStream key release after "
            "teardown error: Key XTest failed: BadAccess");
  EXPECT_FALSE(reg.binding);
}

}  // namespace
