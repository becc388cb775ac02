#pragma once

#include "platform/digest.hpp"

#include <string>

namespace flash::test {

// `image` signed as espsecure sign-data --version 2 signs it, with the
// RSA-3072 key in the PEM file `key_file`: padded with 0xFF to 4 KiB, then
// a sector with one signature block (its key's n, e, R and M′ little-endian,
// the RSA-PSS signature of the padded image's SHA-256, the CRC-32), the
// rest 0xFF. Empty when the key cannot be read. Given a signed image, it
// does what espsecure does without --append-signatures: the old sector
// stays, signed over as data, and a new one follows it.
std::string signed_image(const std::string& image, const std::string& key_file);

// A signed image signed once more with --append-signatures: its last sector
// gives way to one holding its valid blocks and then the new block, which
// signs what came before that sector. Empty when the key cannot be read.
std::string signature_appended(const std::string& signed_file, const std::string& key_file);

// The digest a secure boot chip keeps of that key: the SHA-256 of its
// 776 bytes as the block holds them.
Sha256Digest key_digest_of(const std::string& key_file);

}  // namespace flash::test
