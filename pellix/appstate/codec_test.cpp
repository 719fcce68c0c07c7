// The app-state codec against values computed by testdata/appstate_vectors.py, an independent implementation of the
// key expansion, the MACs, the summable hash and the patch format; and the codec's own round trips and failures.
#include <gtest/gtest.h>

#include "pellix/appstate/errors.h"
#include "pellix/appstate/lthash.h"
#include "pellix/appstate/processor.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::appstate {
namespace {

namespace ss = WAWebProtobufsServerSync;

// The five 32-byte keys expected from expanding KeyData(), in lower-case hex as Hex() prints them.
// The MACs below are made with these keys, so a fault in the expansion breaks the later checks
// too.
constexpr std::string_view kKeyIndex = "61387bcf643616a68bd611a45516b3980418323087d78bf08c615645549434b4";
constexpr std::string_view kKeyValueEncryption = "900ba2843ba5fb0cee55cf2a4de9503dce68187d3f6b95b420b008bde66f5a20";
constexpr std::string_view kKeyValueMAC = "d0879f6b61f0bcba79faad3f47a8a768fd7fc04a6cc8b3ecefedfa087413226f";
constexpr std::string_view kKeySnapshotMAC = "69b2e91be6587307c43c29b027a71fdd55be25f07ca726714115430d23093071";
constexpr std::string_view kKeyPatchMAC = "693845bdd996652aca9ca0b96d0f081abf29943303c5eb19bdb84f38b24c32ab";
// MAC of kIndexJSON under the index key. The codec tests use it again as the row key of the mute
// record, because that record has the same index and key.
constexpr std::string_view kIndexMAC = "0ed371ee7714de9bdbd4ae9f53c2f15ea28fad77d61b078823f5e2b628b068f0";
// This and the next value cover the same bytes and differ only in the operation, which shows that
// the operation is part of the MAC.
constexpr std::string_view kValueMACSet = "756a913569ec89def830d186998f6e4a43e250f8b949ef2bcc8025ba1038a107";
constexpr std::string_view kValueMACRemove = "99a7faca05f7ff2e03402ad24c84a3d3c89f0d07b8799e3832340524cfebfaad";
constexpr std::string_view kSnapshotMAC = "ed7421b88fdadb150cb22f80c8967a6f05d90b29f8ac0e1f2429e07a316ee941";
constexpr std::string_view kPatchMAC = "4d0f055ed25e7d0289e0c7fc6f0fd165f11fbbee456e8ec66c8cda50f2aa32b4";
// The hash after adding one item of 32 bytes 0x01 to an all-zero hash; the next value has a second
// item of 32 bytes 0x02 added on top.
constexpr std::string_view kLTHashOne = "480731be8120f60bc4ec932b3d4a39963619f5159f1b76eb47c202e2015b5eacfaeb9739457e87ebe9b32113d372c334184c526cb53a7b3a62ec3732838ee43b94d8b11eeb4c6a278ac31f15e3d4b26e23f637f31e278ff399d2141a81dbc5f400aa882afeff5deeedd3ebcdd7e6e0757b7f0fb0595de01935b2819f1ab58173";
constexpr std::string_view kLTHashTwo = "530d65c5e08d8d0a3accb9e7b460caecbd83baba3240092381e5c30f7184d83ab5005be5ffb6764e69de87199bb35696e25c322762752ee97a3eea10a2f6bee5975b981c2445d73080f6c9a0a3b74d506bada8b1448e1d300e636ecb4cc782deaf512e1c7d489d23904966e24f3f153d22693053f7780deb018d7158d0ab517e";
// A serialized patch, version 1, with a single SET of the mute record. The two values after it are
// the collection hash once it is applied to an empty state, and the value MAC of its mutation.
constexpr std::string_view kPatchV1 = "0a02080112a701080012a2010a220a200ed371ee7714de9bdbd4ae9f53c2f15ea28fad77d61b078823f5e2b628b068f012720a70c8c9cacbcccdcecfd0d1d2d3d4d5d6d7588af9d3d8382ab3040e6c87ca0952f27e11ddde20da7252258c7b7a607d4d00cb771b0abff9fc4548b997f022b8086eb9f5d941394b47dd8a3ca2a679805e275916a2919eee21a1caa9970248ef03cea2dfeb0f61f610dd250db956fdec469d1a080a06000000006a7b2220f713514038ec475c4ee7572ffe40f86f268c4edb3b22960035e9b15274d729842a2038de05993e73ca5afb3da1da7764bc9644d0709d12a9a682a4e02cfe10afe95832080a06000000006a7b";
constexpr std::string_view kPatchV1Hash = "8230cc4ecc3c9be0f78e3c0400c04bfd6d20115c08dffece53ea263194ee79a079097ef31b318324344071e3ea873293a5ed5e1324764c4943f5476dcd66923ca16154f4931531e4e8823118ad04ed03da018ec18bfd3f96ca2d14206c5880af7fdc4591b9247512eea684cca26f5ee9ca04b50e6e9e3e691d9487f1ff1d185e";
constexpr std::string_view kPatchV1ValueMAC = "5916a2919eee21a1caa9970248ef03cea2dfeb0f61f610dd250db956fdec469d";

// The MAC is taken over these exact bytes, so even an added space would change it.
constexpr std::string_view kIndexJSON = R"(["mute","15551234567@s.whatsapp.net"])";
const Bytes kKeyID = *FromHex("000000006a7b");

// The key material is the 32 bytes 0, 1, 2 up to 31.
Bytes KeyData() {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}
// Gives n consecutive byte values from first on: Range(100, 48) runs from 100 to 147.
Bytes Range(int first, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return b;
}

// Checks each primitive on its own, so that a failure here points at one function and not at the
// whole decoding path.
TEST(AppStateVectors, KeyExpansionAndMACs) {
  auto keys = expandAppStateKeys(KeyData());
  EXPECT_EQ(Hex(keys.Index), kKeyIndex);
  EXPECT_EQ(Hex(keys.ValueEncryption), kKeyValueEncryption);
  EXPECT_EQ(Hex(keys.ValueMAC), kKeyValueMAC);
  EXPECT_EQ(Hex(keys.SnapshotMAC), kKeySnapshotMAC);
  EXPECT_EQ(Hex(keys.PatchMAC), kKeyPatchMAC);

  EXPECT_EQ(Hex(generateIndexMAC(AsBytes(kIndexJSON), keys.Index)), kIndexMAC);
  // 16 bytes in the place of the IV and 48 in the place of the ciphertext, 64 in all.
  Bytes data = Range(0, 16);
  Bytes ct = Range(100, 48);
  data.insert(data.end(), ct.begin(), ct.end());
  EXPECT_EQ(Hex(generateContentMAC(ss::SyncdMutation::SET, data, kKeyID, keys.ValueMAC)), kValueMACSet);
  EXPECT_EQ(Hex(generateContentMAC(ss::SyncdMutation::REMOVE, data, kKeyID, keys.ValueMAC)), kValueMACRemove);

  // Every byte of the hash is different, so a truncated or reordered hash would give another MAC.
  HashState state{.Version = 7};
  for (size_t i = 0; i < 128; ++i) state.Hash[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(state.generateSnapshotMAC("regular_high", keys.SnapshotMAC)), kSnapshotMAC);

  ss::SyncdPatch patch;
  patch.set_snapshotmac(std::string(32, '\x09'));
  // Each blob has 16 bytes of filler and then 32 bytes where the value MAC sits. The two fills
  // differ, so mixing up the order of the mutations would show.
  for (char fill : {'\x01', '\x02'}) {
    patch.add_mutations()->mutable_record()->mutable_value()->set_blob(std::string(16, 'i') + std::string(32, fill));
  }
  // The patch has no version field set; the 8 reaches the MAC through the argument.
  EXPECT_EQ(Hex(generatePatchMAC(patch, "regular_high", keys.PatchMAC, 8)), kPatchMAC);
}

// The first list given to SubtractThenAddInPlace is taken away from the hash and the second is
// added to it. The hash is carried from one step to the next, so the order of the steps matters.
TEST(AppStateVectors, LTHashSumsAndUndoes) {
  Bytes one(32, 1), two(32, 2);
  std::array<uint8_t, 128> h{};
  WAPatchIntegrity.SubtractThenAddInPlace(h, {}, {one});
  EXPECT_EQ(Hex(h), kLTHashOne);
  WAPatchIntegrity.SubtractThenAddInPlace(h, {}, {two});
  EXPECT_EQ(Hex(h), kLTHashTwo);

  // Order does not matter, and taking an item away restores the hash before it.
  std::array<uint8_t, 128> other{};
  WAPatchIntegrity.SubtractThenAddInPlace(other, {}, {two, one});
  EXPECT_EQ(other, h);
  WAPatchIntegrity.SubtractThenAddInPlace(h, {one, two}, {});
  EXPECT_EQ(h, (std::array<uint8_t, 128>{}));

  // Lanes wrap in both directions: subtracting from zero gives 65536 minus each lane of the item's expansion.
  WAPatchIntegrity.SubtractThenAddInPlace(h, {one}, {});
  // One item added to a zero hash leaves just its expansion, so kLTHashOne can serve as the item's
  // lanes.
  Bytes single = *FromHex(kLTHashOne);
  for (size_t k = 0; k < 128; k += 2) {
    // Lanes are 16 bits wide, low byte first. The expansion starts with bytes 48 07, which is
    // 0x0748 or 1864; subtracting it from zero leaves 63672, and the two add up to 65536.
    uint16_t lane = static_cast<uint16_t>(h[k] | (h[k + 1] << 8));
    uint16_t item = static_cast<uint16_t>(single[k] | (single[k + 1] << 8));
    // The sum is computed as int, so without the cast 65536 would not compare equal to 0.
    ASSERT_EQ(static_cast<uint16_t>(lane + item), 0) << k;
  }
  WAPatchIntegrity.SubtractThenAddInPlace(h, {}, {one});
  EXPECT_EQ(h, (std::array<uint8_t, 128>{}));
}

// Gives each test a device that holds the script's key and a processor on top of it. Members are
// destroyed in reverse order, so the processor goes before the device.
class CodecTest : public testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    device_ = Device();
    // Without this row, decoding and encoding under kKeyID would end in ErrKeyNotFound.
    ASSERT_TRUE(device_->AppStateKeys->PutAppStateSyncKey(ctx_, kKeyID, {KeyData(), {}, 1}).has_value());
    proc_ = std::make_unique<Processor>(*device_, log::Noop());
  }
  // Wraps one patch, without a snapshot. The collection name goes into the MACs, so it has to be
  // the one the script used.
  PatchList ListOf(const ss::SyncdPatch& patch) {
    PatchList l{.Name = "regular_high"};
    l.Patches.push_back(patch);
    return l;
  }
  // Parses a new copy on each call, so a test can change its patch without touching another's.
  ss::SyncdPatch ScriptPatch() {
    ss::SyncdPatch p;
    // EXPECT is needed because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(p.ParseFromString(ToString(*FromHex(kPatchV1))));
    return p;
  }
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Processor> proc_;
};

// Follows one good patch all the way: the decoded mutation, the returned state, and the rows left
// in the store.
TEST_F(CodecTest, DecodesTheScriptsPatchAndStoresItsState) {
  // Starts from the empty state with the MAC checks switched on.
  auto r = proc_->DecodePatches(ctx_, ListOf(ScriptPatch()), {}, true);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  ASSERT_EQ(r.Mutations.size(), 1u);
  const Mutation& m = r.Mutations[0];
  EXPECT_EQ(m.Index, (std::vector<std::string>{"mute", "15551234567@s.whatsapp.net"}));
  EXPECT_EQ(m.Operation, ss::SyncdMutation::SET);
  // The version of the action, which is separate from the number of the patch that carried it,
  // checked next.
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.PatchVersion, 1u);
  EXPECT_EQ(m.KeyID, kKeyID);
  EXPECT_EQ(Hex(m.IndexMAC), kIndexMAC);
  EXPECT_EQ(Hex(m.ValueMAC), kPatchV1ValueMAC);
  ASSERT_TRUE(m.Action);
  EXPECT_EQ(m.Action->timestamp(), 1700000000000);
  EXPECT_TRUE(m.Action->muteaction().muted());
  // The mute ends 3600000 ms after the action's timestamp, which is one hour.
  EXPECT_EQ(m.Action->muteaction().muteendtimestamp(), 1700003600000);
  EXPECT_EQ(r.State.Version, 1u);
  EXPECT_EQ(Hex(r.State.Hash), kPatchV1Hash);

  auto stored = device_->AppState->GetAppStateVersion(ctx_, "regular_high");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Version, 1u);
  EXPECT_EQ(Hex(stored->Hash), kPatchV1Hash);
  // The value MAC is stored under the index MAC, because a later change to the same record has to
  // subtract it from the hash.
  auto mac = device_->AppState->GetAppStateMutationMAC(ctx_, "regular_high", *FromHex(kIndexMAC));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(Hex(*mac), kPatchV1ValueMAC);
}

// Each case spoils one field, and the error it expects also shows which check comes first. Hash
// and patch MAC are checked for the whole patch before single mutations are decoded. A damaged
// ciphertext or index MAC gets past those, since the value MAC at the end of the blob is
// unchanged, and is found only at mutation #1.
TEST_F(CodecTest, TamperedPatchesFailAndStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(ss::SyncdPatch&)> spoil;
    // A null sentinel means that only the text is compared.
    const base::Error* sentinel;
    std::string text;
  };
  // Flips one bit and keeps the length, so the failure comes from the comparison and not from a
  // size check.
  auto flip_last = [](std::string* s) { s->back() = static_cast<char>(s->back() ^ 1); };
  std::vector<Case> cases = {
      {"patch MAC", [&](ss::SyncdPatch& p) { flip_last(p.mutable_patchmac()); }, &ErrMismatchingPatchMAC,
       "failed to verify patch v1: mismatching patch MAC"},
      {"snapshot MAC", [&](ss::SyncdPatch& p) { flip_last(p.mutable_snapshotmac()); }, &ErrMismatchingLTHash,
       "failed to verify patch v1: mismatching LTHash"},
      {"stale state (other version)", [&](ss::SyncdPatch& p) { p.mutable_version()->set_version(2); },
       &ErrMismatchingLTHash, "failed to verify patch v2: mismatching LTHash"},
      {"ciphertext",
       [&](ss::SyncdPatch& p) {
         (*p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob())[20] ^= 1;
       },
       &ErrMismatchingContentMAC, "failed to verify mutation #1: mismatching content MAC"},
      {"index MAC", [&](ss::SyncdPatch& p) { flip_last(p.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob()); },
       &ErrMismatchingIndexMAC, "failed to verify mutation #1: mismatching index MAC"},
      {"operation", [&](ss::SyncdPatch& p) { p.mutable_mutations(0)->set_operation(ss::SyncdMutation::REMOVE); },
       &ErrMismatchingLTHash, "failed to verify patch v1: mismatching LTHash"},
      {"unknown key",
       [&](ss::SyncdPatch& p) {
         // The id appears in the message as upper-case hex: "other" is 6F 74 68 65 72.
         p.mutable_keyid()->set_id("other");
       },
       &ErrKeyNotFound, "failed to get key 6F74686572 to verify patch v1 MACs: didn't find app state key"},
      {"short value blob",
       [&](ss::SyncdPatch& p) { p.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(std::string(47, 'x')); },
       nullptr, "failed to verify patch v1: mismatching LTHash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ScriptPatch();
    c.spoil(p);
    auto r = proc_->DecodePatches(ctx_, ListOf(p), {}, true);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Text(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(r.Err->Is(*c.sentinel));
    }
    // A failure hands back no partial result: no mutations, and a state equal to the empty one
    // passed in.
    EXPECT_TRUE(r.Mutations.empty());
    EXPECT_EQ(r.State, HashState{});
    auto stored = device_->AppState->GetAppStateVersion(ctx_, "regular_high");
    // A collection that was never stored reads as version 0, not as an error.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Version, 0u);
  }
}

// The last argument turns off the MAC comparisons but not the checks on the shape of the data.
TEST_F(CodecTest, WithoutMACChecksWrongMACsStillDecodeAndStore) {
  auto p = ScriptPatch();
  // Both replacements have the usual 32 bytes and only their content is wrong.
  p.set_patchmac(std::string(32, 'p'));
  p.set_snapshotmac(std::string(32, 's'));
  auto r = proc_->DecodePatches(ctx_, ListOf(p), {}, false);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Mutations.size(), 1u);
  EXPECT_EQ(device_->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 1u);

  // A too short value blob fails the patch even so, before anything is stored.
  auto short_blob = ScriptPatch();
  // Numbered 2 to follow the state at version 1 that the first decode left.
  short_blob.mutable_version()->set_version(2);
  // 47 is one byte less than a 16-byte IV and a 32-byte MAC need. With the checks on, the same
  // blob already fails at the hash, as the tampering test shows.
  short_blob.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(std::string(47, 'x'));
  auto bad = proc_->DecodePatches(ctx_, ListOf(short_blob), r.State, false);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Text(), "failed to decode mutation #1: value blob of 47 bytes is too short");
  EXPECT_EQ(device_->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 1u);
}

// Encodes a mute, plays the part of the service by numbering the patch, and decodes it with every
// MAC checked. Then it does the same again for a second mute of the same chat.
TEST_F(CodecTest, EncodedPatchDecodesBackAndMovesTheHashLikeTheServerWill) {
  auto info = BuildMuteAbs(types::NewJID("15551234567", types::DefaultUserServer), true, std::nullopt);
  info.Timestamp = base::TimeFromMillis(1700000000000);
  auto encoded = proc_->EncodePatch(ctx_, kKeyID, {}, info);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  // The caller's value now carries the patch time.
  EXPECT_EQ(info.Mutations[0].Value.timestamp(), 1700000000000);

  ss::SyncdPatch p;
  ASSERT_TRUE(p.ParseFromString(ToString(*encoded)));
  // The encoder leaves the version out, as numbering is not its job.
  EXPECT_FALSE(p.has_version());
  ASSERT_EQ(p.mutations_size(), 1);
  // Presence is tested, not the value, because an unset field would read as its default.
  EXPECT_TRUE(p.mutations(0).has_operation());
  EXPECT_EQ(Hex(AsBytes(p.mutations(0).record().index().blob())), kIndexMAC);
  p.mutable_version()->set_version(1);  // the service numbers the patch
  // This passes only if the encoder made its MACs for version 1, one above the version 0 of the
  // empty state it was given.
  auto r = proc_->DecodePatches(ctx_, ListOf(p), {}, true);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  ASSERT_EQ(r.Mutations.size(), 1u);
  EXPECT_EQ(r.Mutations[0].Index, (std::vector<std::string>{"mute", "15551234567@s.whatsapp.net"}));
  EXPECT_EQ(r.Mutations[0].Version, 2);
  EXPECT_TRUE(r.Mutations[0].Action->muteaction().muted());
  EXPECT_EQ(r.Mutations[0].Action->muteaction().muteendtimestamp(), -1);

  // A second mute on top subtracts the stored value of the index: its hash is the one-item hash of its own MAC.
  auto again = proc_->EncodePatch(ctx_, kKeyID, r.State, info);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *encoded);  // fresh IV
  ss::SyncdPatch p2;
  ASSERT_TRUE(p2.ParseFromString(ToString(*again)));
  // The index MAC has no random part, so both patches address the same record although their
  // values are encrypted differently.
  EXPECT_EQ(p2.mutations(0).record().index().blob(), p.mutations(0).record().index().blob());
  p2.mutable_version()->set_version(2);
  auto r2 = proc_->DecodePatches(ctx_, ListOf(p2), r.State, true);
  ASSERT_FALSE(r2.Err) << r2.Err->Text();
  // Starts from zero and adds only the new value MAC. If the old one had not been subtracted, the
  // decoded hash would still contain both.
  std::array<uint8_t, 128> expected{};
  WAPatchIntegrity.SubtractThenAddInPlace(expected, {}, {ByteView(r2.Mutations[0].ValueMAC)});
  EXPECT_EQ(r2.State.Hash, expected);
}

TEST_F(CodecTest, EncodingFailsWhenTheRandomSourceFails) {
  // Random is a replaceable member, so a failing source can be simulated; its error text must
  // reach the caller behind the encoder's prefix.
  proc_->Random = [](size_t) -> base::Result<Bytes> { return base::Fail(base::Error::New("entropy gone")); };
  auto info = BuildPin(types::NewJID("1555", types::DefaultUserServer), true);
  auto r = proc_->EncodePatch(ctx_, kKeyID, {}, info);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to encrypt mutation: entropy gone");
  // A new processor has its own random source, so the failure here comes from the key lookup
  // alone. This message prints the id in lower-case hex, unlike the one for patch verification.
  auto missing = Processor(*device_, log::Noop()).EncodePatch(ctx_, ToBytes("nokey"), {}, info);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrKeyNotFound));
  EXPECT_EQ(missing.error().Text(), "failed to get app state key details with key ID 6e6f6b6579: didn't find app state key");
}

// Within one patch, a later mutation must see the value MAC left by an earlier one and not the
// stored one. With v, a and b as the value MACs, the hash goes from v to a, then to b, then to
// zero.
TEST_F(CodecTest, SetTwiceThenRemoveInOnePatchLeavesNoRowAndUndoesTheHash) {
  auto v1 = proc_->DecodePatches(ctx_, ListOf(ScriptPatch()), {}, true);
  ASSERT_FALSE(v1.Err);
  auto info = BuildMuteAbs(types::NewJID("15551234567", types::DefaultUserServer), true, std::nullopt);
  ss::SyncdPatch a, b;
  // Both are encoded from the same state, but their fresh IVs give them different value MACs.
  ASSERT_TRUE(a.ParseFromString(ToString(*proc_->EncodePatch(ctx_, kKeyID, v1.State, info))));
  ASSERT_TRUE(b.ParseFromString(ToString(*proc_->EncodePatch(ctx_, kKeyID, v1.State, info))));
  ss::SyncdPatch p;
  p.mutable_version()->set_version(2);
  *p.add_mutations() = a.mutations(0);
  *p.add_mutations() = b.mutations(0);
  *p.add_mutations() = b.mutations(0);
  // The third mutation reuses the record of b as its removal. Its content MAC was made for SET and
  // the patch has no MACs of its own, so it is decoded with the checks off.
  p.mutable_mutations(2)->set_operation(ss::SyncdMutation::REMOVE);
  auto r = proc_->DecodePatches(ctx_, ListOf(p), v1.State, false);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Mutations.size(), 3u);
  EXPECT_EQ(r.State.Hash, (std::array<uint8_t, 128>{}));
  auto mac = device_->AppState->GetAppStateMutationMAC(ctx_, "regular_high", *FromHex(kIndexMAC));
  // A missing row is a successful lookup with an empty value.
  ASSERT_TRUE(mac.has_value());
  EXPECT_TRUE(mac->empty());

  // A removal of a record never seen warns and leaves the hash alone.
  HashState state;
  std::vector<const ss::SyncdMutation*> removal{&p.mutations(2)};
  // Reports no earlier value, which is a successful result holding an empty optional and not an
  // error.
  auto warnings = state.updateHash(removal, [](ByteView, size_t) -> base::Result<std::optional<Bytes>> {
    return std::optional<Bytes>{};
  });
  // The missing value is returned as a warning, so the call as a whole still succeeds.
  ASSERT_TRUE(warnings.has_value());
  ASSERT_EQ(warnings->size(), 1u);
  EXPECT_EQ((*warnings)[0].Text(), "missing value MAC of previous SET operation for " +
                                       [] { return UpperHex(*FromHex(kIndexMAC)); }());
  EXPECT_TRUE((*warnings)[0].Is(ErrMissingPreviousSetValueOperation));
  EXPECT_EQ(state, HashState{});
}

TEST_F(CodecTest, SnapshotWithoutVersionIsRefusedBeforeAnythingIsStored) {
  PatchList l{.Name = "regular_high"};
  l.Snapshot.emplace();
  // The key id is a known one, so the refusal can only be about the version. It also applies with
  // the MAC checks off.
  l.Snapshot->mutable_keyid()->set_id(ToString(kKeyID));
  auto r = proc_->DecodePatches(ctx_, l, {}, false);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "refusing snapshot of regular_high without a version");
  EXPECT_EQ(device_->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 0u);
}

// Pins down the index, version and collection that the builders produce, along with their default
// values.
TEST(AppStateBuilders, ActionsIndexesAndVersions) {
  auto chat = types::NewJID("1555", types::DefaultUserServer);
  auto archive = BuildArchive(chat, true, base::Time::Unix(1700000000), nullptr);
  // Archiving also unpins the chat, so it takes two mutations; undoing the archive, checked below,
  // takes one.
  ASSERT_EQ(archive.Mutations.size(), 2u);
  EXPECT_EQ(archive.Type, "regular_low");
  EXPECT_EQ(archive.Mutations[0].Index, (std::vector<std::string>{"archive", "1555@s.whatsapp.net"}));
  EXPECT_EQ(archive.Mutations[0].Version, 3);
  EXPECT_EQ(archive.Mutations[0].Value.archivechataction().messagerange().lastmessagetimestamp(), 1700000000);
  EXPECT_EQ(archive.Mutations[1].Index, (std::vector<std::string>{"pin_v1", "1555@s.whatsapp.net"}));
  EXPECT_EQ(archive.Mutations[1].Version, 5);
  // The false must be set explicitly: presence and value are checked separately, since an unset
  // field would read as false too.
  EXPECT_TRUE(archive.Mutations[1].Value.pinaction().has_pinned());
  EXPECT_FALSE(archive.Mutations[1].Value.pinaction().pinned());
  EXPECT_EQ(BuildArchive(chat, false, {}, nullptr).Mutations.size(), 1u);

  // Muting without an end time writes -1, unmuting without one leaves the field out, and a given
  // end time is kept in either case.
  EXPECT_EQ(BuildMuteAbs(chat, true, std::nullopt).Mutations[0].Value.muteaction().muteendtimestamp(), -1);
  EXPECT_FALSE(BuildMuteAbs(chat, false, std::nullopt).Mutations[0].Value.muteaction().has_muteendtimestamp());
  EXPECT_EQ(BuildMuteAbs(chat, false, 123).Mutations[0].Value.muteaction().muteendtimestamp(), 123);
  EXPECT_EQ(BuildMuteAbs(chat, true, 1).Type, "regular_high");

  WACommon::MessageKey key;
  key.set_id("ABC");
  // With a message key given, the range holds that one message, stamped with the time passed in,
  // in seconds.
  auto read = BuildMarkChatAsRead(chat, true, base::Time::Unix(1700000001), &key);
  const auto& range = read.Mutations[0].Value.markchatasreadaction().messagerange();
  ASSERT_EQ(range.messages_size(), 1);
  EXPECT_EQ(range.messages(0).key().id(), "ABC");
  EXPECT_EQ(range.messages(0).timestamp(), 1700000001);
  EXPECT_FALSE(range.has_lastsystemmessagetimestamp());
  EXPECT_EQ(EncodeIndex({"a<b>&c", "d"}), R"(["a\u003cb\u003e\u0026c","d"])");
}

// Runs the parser over collection nodes written by hand, with a download function that stands in
// for the network.
TEST(AppStateParse, CollectionNodesOfEveryShape) {
  using binary::Node;
  using binary::NodeList;
  // Serializes a patch with version v and one SET mutation, so that the parsed patches can be told
  // apart by version.
  auto patch_bytes = [](uint64_t v) {
    ss::SyncdPatch p;
    p.mutable_version()->set_version(v);
    p.add_mutations()->set_operation(ss::SyncdMutation::SET);
    return ToBytes(p.SerializeAsString());
  };
  ss::ExternalBlobReference ext;
  ext.set_directpath("/ext");
  ss::SyncdPatch external;
  *external.mutable_externalmutations() = ext;
  // The download function captures this by reference, so each case decides what its external
  // reference resolves to.
  std::string blob;  // what the download returns
  DownloadExternalFunc download = [&](const base::Context&, const ss::ExternalBlobReference& ref) -> base::Result<Bytes> {
    // Any other path fails, which the case with the snapshot at /gone uses.
    if (ref.directpath() != "/ext") return base::Fail(base::Error::New("unknown blob"));
    return ToBytes(blob);
  };
  ss::SyncdMutations two;
  two.add_mutations()->set_operation(ss::SyncdMutation::REMOVE);
  two.add_mutations()->set_operation(ss::SyncdMutation::SET);
  struct Case {
    std::string name;
    Node collection;
    std::string blob;
    std::string err;
    // Versions of the patches expected in the list. The external patch sets no version and
    // therefore reads as 0.
    std::vector<uint64_t> versions;
    bool has_more = false;
  };
  auto col = [](NodeList children, binary::AttrMap attrs = {{"name", std::string("regular")}}) {
    return Node{"collection", std::move(attrs), std::move(children)};
  };
  // An error does not always mean that there is no list: the case without a name expects both the
  // error and the patch of version 6. In the case with another child first, the bad patch is
  // reported as #2, so children that are not patches count in the numbering.
  std::vector<Case> cases = {
      {"patches node", col({Node{"patches", {}, NodeList{Node{"patch", {}, patch_bytes(3)}, Node{"patch", {}, patch_bytes(4)}}}}),
       "", "", {3, 4}},
      {"patch under collection", col({Node{"patch", {}, patch_bytes(5)}}), "", "", {5}},
      {"snapshot without bytes", col({Node{"snapshot", {}, {}}, Node{"patches", {}, NodeList{}}}), "", "", {}},
      {"non-patch children count", col({Node{"patches", {}, NodeList{Node{"other", {}, Bytes{1}}, Node{"patch", {}, Bytes{0xff}}}}}),
       "", "failed to unmarshal patch #2: ", {}},
      {"empty external list", col({Node{"patches", {}, NodeList{Node{"patch", {}, ToBytes(external.SerializeAsString())}}}}),
       ss::SyncdMutations().SerializeAsString(), "didn't get any mutations from download", {}},
      {"external list", col({Node{"patches", {}, NodeList{Node{"patch", {}, ToBytes(external.SerializeAsString())}}}}),
       two.SerializeAsString(), "", {0}},
      {"more pages", col({}, {{"name", std::string("regular")}, {"has_more_patches", std::string("true")}}), "", "", {}, true},
      {"missing name", col({Node{"patch", {}, patch_bytes(6)}}, {}), "", "didn't find required attribute 'name'", {6}},
      {"snapshot download fails",
       col({Node{"snapshot", {}, [] { ss::ExternalBlobReference r; r.set_directpath("/gone"); return ToBytes(r.SerializeAsString()); }()}}),
       "", "failed to download external mutations: unknown blob", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    blob = c.blob;
    auto parsed = ParsePatchList(base::Context::Background(), c.collection, download);
    if (c.err.empty()) {
      ASSERT_FALSE(parsed.err) << parsed.err->Text();
    } else {
      ASSERT_TRUE(parsed.err);
      // Only a part of the text is compared, because some expectations give just the start of the
      // message.
      EXPECT_NE(parsed.err->Text().find(c.err), std::string::npos) << parsed.err->Text();
    }
    // The list may be absent only where the case expects no patches.
    if (!parsed.list) {
      EXPECT_TRUE(c.versions.empty());
      continue;
    }
    std::vector<uint64_t> versions;
    for (const auto& p : parsed.list->Patches) versions.push_back(p.version().version());
    EXPECT_EQ(versions, c.versions);
    EXPECT_EQ(parsed.list->HasMorePatches, c.has_more);
    EXPECT_FALSE(parsed.list->Snapshot);
  }
  // The loop left the blob of its last case here, so it has to be set again before the external
  // patch is parsed.
  blob = two.SerializeAsString();
  auto ext_list = ParsePatchList(base::Context::Background(),
                                 col({Node{"patches", {}, NodeList{Node{"patch", {}, ToBytes(external.SerializeAsString())}}}}),
                                 download);
  ASSERT_TRUE(ext_list.list);
  // The patch carried only a reference, so both mutations must come from the downloaded blob.
  EXPECT_EQ(ext_list.list->Patches[0].mutations_size(), 2);
}

}  // namespace
}  // namespace pellix::appstate
