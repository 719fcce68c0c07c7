// Reporting-token content and token against bytes and a digest computed outside the project.
#include "pellix/send/reporting_token.h"

#include <gtest/gtest.h>

namespace pellix::send {
namespace {

// Meant for constants in this test: the hex must be well formed, as the result is dereferenced
// directly.
Bytes H(std::string_view hex) { return *FromHex(hex); }

TEST(ReportingToken, ContentKeepsListedFieldsSorted) {
  struct Case {
    std::string name, message, content;
  };
  const std::vector<Case> cases = {
      // extendedTextMessage (text, matchedText, contextInfo with stanza id, mention, score, forwarded) then
      // conversation: the conversation comes first, the extended text keeps text, score and forwarded.
      {"extended text", "321a12016d8a01100a034142437a03784073a80105b001010a0268690a05706c61696e",
       "0a05706c61696e320d0a0268698a0106a80105b00101"},
      {"conversation whole", "0a026869", "0a026869"},
      {"nested message marked m selects nothing", "aa02050a030a0178", ""},
      {"unlisted field skipped", "1a0012020a00", ""},
      {"group wire type ends with nothing", "0a0268690b", ""},
      {"truncated tag keeps what was read", "0a026869ff", "0a026869"},
  };
  // The last two cases differ in how they stop. The byte 0b is field 1 with wire type 3, a group,
  // and wipes out the conversation already read; ff has its continuation bit set with nothing
  // following, so the conversation survives.
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(getReportingToken(H(c.message))), c.content) << c.name;
  }
}

TEST(ReportingToken, NodeWithDigest) {
  WAWebProtobufsE2E::Message msg;
  std::string secret;
  // Bytes 0 to 31 in order. The first is a zero byte, so the secret must be handled by length and
  // not as a C string.
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
  msg.mutable_messagecontextinfo()->set_messagesecret(secret);
  const types::JID sender{"111", 0, 5, 0, "lid"};
  const types::JID remote{"222", 0, 0, 0, "s.whatsapp.net"};
  const auto node = getMessageReportingToken(
      H("321a12016d8a01100a034142437a03784073a80105b001010a0268690a05706c61696e"), msg, sender, remote, "3EB0AAAA");
  EXPECT_EQ(node.Tag, "reporting");
  ASSERT_EQ(node.GetChildren().size(), 1u);
  const auto& token = node.GetChildren().front();
  EXPECT_EQ(token.Tag, "reporting_token");
  EXPECT_EQ(std::get<std::string>(token.Attrs.at("v")), "2");
  // 32 hex digits, the 16 bytes left after shortening the digest.
  EXPECT_EQ(Hex(std::get<Bytes>(token.Content)), "615acb7e56ff55cc28781590ae3829e9");
}

TEST(ReportingToken, TableHasItsEntries) {
  const auto& fields = getReportingFields();
  // Counts top-level entries only. The checks on the last entry show that parsing reached the end
  // of the table and that nested entries came through with their mark.
  ASSERT_EQ(fields.size(), 27u);
  EXPECT_EQ(fields.front().FieldNumber, 1);
  EXPECT_EQ(fields.back().FieldNumber, 94);
  EXPECT_TRUE(fields.back().Subfields.front().IsMessage);
}

}  // namespace
}  // namespace pellix::send
