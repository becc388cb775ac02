/*
 * Computes SHA-256 over a whole buffer in one call. sha256 picks a block function through
 * block_function, runs it over every full 64-byte block straight from the input, then builds the
 * padded tail in a local buffer and runs it over one or two more blocks. Both block functions take
 * and update the same eight-word state in A..H order, so either can serve any call. The SHA-NI one
 * is compiled only on x86 and chosen only when the processor reports the instructions. The digest
 * is that state written out big-endian.
 */
#include "sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// This only marks that the x86 path is compiled in; whether it runs is decided at run time by
// has_sha_ni.
#define DORVANE_SHA_NI 1
#endif

namespace flash {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined; every call here passes a fixed value in
// that range.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The block's bytes are read as big-endian words, whatever the host's byte order.
std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Expands the block's 16 words into a 64-word schedule, runs 64 rounds on copies of the state,
// then adds the results back into the state.
void compress_portable(std::uint32_t state[8], const unsigned char* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void compress_blocks_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) compress_portable(state, data + 64 * i);
}

#ifdef DORVANE_SHA_NI
// The processor's SHA extensions: several times faster, so a whole slot's
// image is checked within a few milliseconds.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_blocks_sha_ni(std::uint32_t state[8],
                                                                        const unsigned char* data,
                                                                        std::size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The SHA instructions keep the state as ABEF and CDGH pairs rather than A..H; these shuffles
    // rearrange the stored words into that layout, and the ones after the loop rearrange them
    // back.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        // Kept so that the block's result can be added back into the state, as the portable code
        // does with state[i] +=.
        const __m128i abef = state0, cdgh = state1;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i) {
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        }
        // Each pass runs four rounds with schedule words 4i to 4i+3. The first rnds2 takes the two
        // low words of wk; the 0x0E shuffle brings the two high words down for the second.
        for (int i = 0; i < 16; ++i) {
            __m128i wk = _mm_add_epi32(msg[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * i])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
            if (i < 12) {  // the schedule's words 4 groups ahead
                // msg is a ring of the four newest groups. The group at i & 3 has just gone into
                // wk, so its slot takes group i + 4. At i = 11 this yields group 15, the last of
                // the 64 words.
                __m128i next = _mm_sha256msg1_epu32(msg[i & 3], msg[(i + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(msg[(i + 3) & 3], msg[(i + 2) & 3], 4));
                msg[i & 3] = _mm_sha256msg2_epu32(next, msg[(i + 3) & 3]);
            }
            wk = _mm_shuffle_epi32(wk, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, wk);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    // Turns ABEF and CDGH back into A..H order before storing, so the caller and the portable path
    // see the same layout.
    tmp = _mm_shuffle_epi32(state0, 0x1B);     // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(tmp, state1, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(state1, tmp, 8));
}

// Leaf 1 reports SSE4.1 and SSSE3 in ECX; leaf 7, subleaf 0, reports SHA in EBX. A leaf the
// processor does not have gives false.
bool has_sha_ni() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c & bit_SSE4_1) != 0, ssse3 = (c & bit_SSSE3) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse41 && ssse3 && (b & bit_SHA) != 0;
}
#endif

using BlockFunction = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

// The static asks the processor once per process, and its initialisation is thread-safe. A request
// for portable always gets portable, and so does every request on a build without the x86 path.
BlockFunction block_function(Sha256Implementation implementation) {
#ifdef DORVANE_SHA_NI
    static const bool sha_ni = has_sha_ni();
    if (implementation != Sha256Implementation::portable && sha_ni) return compress_blocks_sha_ni;
#endif
    (void)implementation;
    return compress_blocks_portable;
}

}  // namespace

// Asks the processor on every call instead of using block_function's cached answer.
bool sha256_has_fast_path() {
#ifdef DORVANE_SHA_NI
    return has_sha_ni();
#else
    return false;
#endif
}

Sha256Digest sha256(std::string_view data) { return sha256(data, Sha256Implementation::fastest); }

Sha256Digest sha256(std::string_view data, Sha256Implementation implementation) {
    const BlockFunction compress_blocks = block_function(implementation);
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Rounds the size down to whole blocks: 100 bytes give full = 64, one block hashed here. An
    // empty input gives zero blocks.
    const std::size_t full = data.size() / 64 * 64;
    compress_blocks(state, bytes, full / 64);

    // The rest, the 0x80 marker, zeros, and the length in bits, big-endian.
    unsigned char tail[128] = {};
    // With 100 bytes, rest = 36: those bytes are copied, the marker goes at index 36, and 36 + 1 +
    // 8 = 45 fits in 64, so the tail is a single block. With 60 bytes, 69 is over 64, so the tail
    // is two blocks.
    const std::size_t rest = data.size() - full;
    std::memcpy(tail, bytes + full, rest);
    // rest is at most 63, so the marker always lands inside tail. The bytes between the marker and
    // the length stay zero from tail's initialisation.
    tail[rest] = 0x80;
    const std::size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    // Writes the bit count into the last 8 bytes of the tail that is used, low byte last: 100
    // bytes give 800 bits.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress_blocks(state, tail, tail_size / 64);

    Sha256Digest digest{};
    for (int i = 0; i < 8; ++i) {
        // Each state word goes out big-endian: digest[0] is the top byte of state[0], and
        // digest[31] is the low byte of state[7].
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
    }
    return digest;
}

}  // namespace flash
