// SHA-256 (FIPS 180-4 examples) and Ed25519 (RFC 8032 section 7.1 vectors), verifying with the
// launcher's code and signing with the release signer.
#include "package/crypto.h"
#include "tools/sign/signer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Each pair of digits becomes one byte, so "af82" gives 0xAF, 0x82. The i + 1 bound drops an
// unpaired last digit without an error, and an empty string gives an empty vector, which TEST 1
// needs for its message. std::stoi throws when a pair does not start with a hex digit.
bytes unhex(std::string_view h) {
    bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// The high half of the byte goes first and letters are lowercase, so 0xAF gives "af". Results are
// compared as strings, so expected values in these tests must be lowercase too.
std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto c : b) {
        s += "0123456789abcdef"[c >> 4];
        s += "0123456789abcdef"[c & 15];
    }
    return s;
}

// The view's length sets the size, so no terminating zero gets into the message: "abc" is three
// bytes.
bytes text(std::string_view s) {
    return bytes(s.begin(), s.end());
}

TEST(sha256, fipsExamples) {
    EXPECT_EQ(hex(package::sha256Of(text("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long. With the 0x80 padding byte and the 8-byte length it needs 65,
    // one more than a block holds, so the padding spills into a second block.
    EXPECT_EQ(
        hex(package::sha256Of(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // With no input, the digest comes from the padding block alone.
    EXPECT_EQ(hex(package::sha256Of({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(sha256, millionAsInPiecesOfAnySize) {
    const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    const bytes all(1000000, 'a');
    EXPECT_EQ(hex(package::sha256Of(all)), want);
    // Pieces that straddle the 64-byte block boundary in every way.
    for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 32768u}) {
        package::sha256 h;
        // The last piece is cut to what is left. With pieces of 7, 142,857 updates cover 999,999
        // bytes and the last one hands over a single byte; without std::min it would read past the
        // end of the vector.
        for (std::size_t off = 0; off < all.size(); off += piece)
            h.update(all.data() + off, std::min(piece, all.size() - off));
        // Each piece size gets its own hasher, so no state carries over from one size to the next.
        EXPECT_EQ(hex(h.finish()), want) << "pieces of " << piece;
    }
}

// All values are hex text: a 32-byte seed, a 32-byte public key, a message of any length, and a
// 64-byte signature made of R followed by S. The name must begin with "TEST ", because the suite's
// name generator cuts off its first five characters.
struct rfcVector {
    const char* name;
    const char* secret;
    const char* pub;
    const char* msg;
    const char* sig;
};

// The order matters, since tests below pick vectors by index: [0] for its empty message and its
// key, [1] for the length checks, [3] for the long message. Add new vectors at the end.
const rfcVector rfc8032[] = {
    {.name = "TEST 1",
     .secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
     .pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     .msg = "",
     .sig = "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {.name = "TEST 2",
     .secret = "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108",
     .pub = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     .msg = "72",
     .sig = "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {.name = "TEST 3",
     .secret = "c5a42b1e6cff00cb6cbe1ff0f18390338fae4f0723a630deeafe7afc8a040c84",
     .pub = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     .msg = "af82",
     .sig = "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
            "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {.name = "TEST 1024",
     .secret = "f5e5b8184698ad4014734153c4cd348952e751ff58327891cdf9f3211dbc9f95",
     .pub = "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     .msg = "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
            "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
            "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
            "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
            "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
            "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
            "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
            "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
            "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
            "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
            "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
            "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
            "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
            "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
            "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
            "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
            "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
            "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
            "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
            "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
            "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
            "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
            "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
            "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
            "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
            "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
            "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
            "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
            "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
            "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
            "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
            "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     .sig = "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
            "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

// The fixture holds nothing of its own; it carries one vector, and every TEST_P on it runs once
// per row of the table.
class rfcTable : public testing::TestWithParam<rfcVector> {};

TEST_P(rfcTable, verifies) {
    const auto& v = GetParam();
    auto pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_TRUE(package::ed25519Verify(pub, msg, sig));
}

TEST_P(rfcTable, signerReproducesThePublicKeyAndSignature) {
    const auto& v = GetParam();
    auto secret = unhex(v.secret);
    // The fixed-extent span takes 32 bytes from the pointer without checking the vector, so the
    // secret must decode to at least that many.
    auto k = sign::fromSeed(std::span<const std::uint8_t, 32>(secret.data(), 32));
    EXPECT_EQ(hex(k.pub), v.pub);
    // Ed25519 derives its nonce from the key and the message instead of drawing a random one, so a
    // signature can be compared byte for byte.
    EXPECT_EQ(hex(sign::signMessage(k, unhex(v.msg))), v.sig);
}

TEST_P(rfcTable, anyChangedBitIsRefused) {
    const auto& v = GetParam();
    const auto pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    // Steps of 7 touch ten bytes, 0 to 63: the first five lie in R, the other five in S.
    for (std::size_t i = 0; i < sig.size(); i += 7) {
        auto bad = sig;
        bad[i] ^= 0x01;
        EXPECT_FALSE(package::ed25519Verify(pub, msg, bad)) << "signature byte " << i;
    }
    for (std::size_t i = 0; i < pub.size(); i += 5) {
        auto bad = pub;
        bad[i] ^= 0x80;
        EXPECT_FALSE(package::ed25519Verify(bad, msg, sig)) << "key byte " << i;
    }
    // back() and pop_back() are undefined on an empty vector, and TEST 1 has an empty message. For
    // TEST 2, whose message is one byte, the shortened message is the empty one.
    if (!msg.empty()) {
        auto bad = msg;
        bad.back() ^= 0x01;
        EXPECT_FALSE(package::ed25519Verify(pub, bad, sig));
        bad = msg;
        bad.pop_back();
        EXPECT_FALSE(package::ed25519Verify(pub, bad, sig));
    }
    // Appending works for the empty message too, so this check runs for every vector.
    auto longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(package::ed25519Verify(pub, longer, sig));
}

// GoogleTest wants unique parameter names without spaces, so "TEST 1024" becomes "test1024".
INSTANTIATE_TEST_SUITE_P(rfc8032, rfcTable, testing::ValuesIn(rfc8032), [](const auto& p) {
    std::string n = p.param.name;
    return "test" + n.substr(5);
});

// The vector is named 1024 but its message has 1,023 bytes. The check catches digits lost from the
// long literal.
TEST(ed25519, messageOf1023Bytes) {
    EXPECT_EQ(unhex(rfc8032[3].msg).size(), 1023u);
}

// S + L is the same point arithmetic as S, and the curve library alone accepts it; RFC 8032
// refuses any S that is not below the group order L.
TEST(ed25519, signatureWithSAboveTheGroupOrderIsRefused) {
    const auto& v = rfc8032[0];
    auto pub = unhex(v.pub), sig = unhex(v.sig);
    // L = 2^252 + 27742317777372353535851937790883648493, little-endian
    auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Adds L to S, the signature's second half, lowest byte first. The first step is 0x5F + 0xED =
    // 0x14C: 0x4C is stored and 1 carried.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S and L are both below 2^253, so their sum fits in the 32 bytes.
    ASSERT_EQ(carry, 0u);
    // Pins the sum itself, so the refusal below is about S + L and not about a slip in the
    // addition.
    EXPECT_EQ(hex(std::span(sig).subspan(32)),
              "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
    EXPECT_FALSE(package::ed25519Verify(pub, {}, sig));
    // S exactly L is out of range too.
    std::copy(order.begin(), order.end(), sig.begin() + 32);
    EXPECT_FALSE(package::ed25519Verify(pub, {}, sig));
}

// Each call changes one length and keeps the other arguments from a valid vector. The lengthened
// key and signature still begin with the valid bytes, so a verifier that ignored the extra byte
// would accept them.
TEST(ed25519, wrongLengthsAreRefused) {
    const auto& v = rfc8032[1];
    auto pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    auto shortPub = pub;
    shortPub.pop_back();
    auto longPub = pub;
    longPub.push_back(0);
    auto shortSig = sig;
    shortSig.pop_back();
    auto longSig = sig;
    longSig.push_back(0);
    EXPECT_FALSE(package::ed25519Verify(shortPub, msg, sig));
    EXPECT_FALSE(package::ed25519Verify(longPub, msg, sig));
    EXPECT_FALSE(package::ed25519Verify({}, msg, sig));
    EXPECT_FALSE(package::ed25519Verify(pub, msg, shortSig));
    EXPECT_FALSE(package::ed25519Verify(pub, msg, longSig));
    EXPECT_FALSE(package::ed25519Verify(pub, msg, {}));
}

TEST(signer, generatedPairsSignAndDiffer) {
    auto a = sign::generate();
    auto b = sign::generate();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a->seed, b->seed);
    EXPECT_NE(a->pub, b->pub);
    // The seed alone is enough to recover the pair's public key.
    EXPECT_EQ(sign::fromSeed(a->seed).pub, a->pub);

    auto msg = text("QUARN-PELLMAR57! a message of the trailer's kind");
    auto sig = sign::signMessage(*a, msg);
    EXPECT_TRUE(package::ed25519Verify(a->pub, msg, sig));
    // The signature is sound, as the line above shows, so only the other pair's key can be the
    // cause of the refusal.
    EXPECT_FALSE(package::ed25519Verify(b->pub, msg, sig));
}

TEST(signer, keyTextIsLowercaseHexAndALineFeed) {
    // The vector unhex returns lives until the end of this full expression, long enough for the
    // call. A span kept in a variable of its own would dangle.
    auto k = sign::fromSeed(std::span<const std::uint8_t, 32>(unhex(rfc8032[0].secret).data(), 32));
    EXPECT_EQ(sign::keyText(k.pub),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\n");
}

} // namespace
