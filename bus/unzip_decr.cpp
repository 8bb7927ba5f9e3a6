/*
 * Turns one encrypted, deflated archive member, on disk or already in memory, into a
 * zero-terminated heap text. The local header and its AES field are checked first, then PBKDF2
 * derives the keys from password and salt, the authentication code over the ciphertext is
 * compared, and only after that is a copy decrypted and inflated. The password comes from key
 * material held in one mutex-guarded global and mixed with the dataset's EPK, so the material must
 * be set before the path-based entry can succeed. A decode that fails logs a message, returns -1
 * and leaves the caller's text and length untouched.
 */
#include "bus/unzip_decr.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/cipher.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint32_t LOCAL_HEADER_SIG = 0x04034B50u;
constexpr uint32_t HEADER_SIZE = 30;
constexpr uint32_t AES_EXTRA_SIZE = 11;
constexpr uint32_t SALT_SIZE = 8;
constexpr uint32_t VERIFIER_SIZE = 2;
constexpr uint32_t AUTH_SIZE = 10;
// 8 + 2 + 10 = 20 bytes of the header's compressed size are not ciphertext: a compressed size of
// 120 means 100 encrypted bytes.
constexpr uint32_t DATA_OVERHEAD = SALT_SIZE + VERIFIER_SIZE + AUTH_SIZE;
constexpr int32_t KEY_ITERATIONS = 1000;
// Also the size of inflateAll's output piece, which lies on the stack of the calling task.
constexpr uint32_t CHUNK = 16384;
constexpr uint32_t NAME_KEPT = 39;

// Guards g_haveKey and g_key together; a reader copies the material out under it and derives
// without it.
std::mutex g_keyLock;
bool g_haveKey = false;
UnzipKeyMaterial g_key{};

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    // The bytes are widened to unsigned before the shift; an int shifted by 24 would overflow for
    // a top byte of 0x80 or more.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t msNow() {
    // The 32-bit value wraps after about 49.7 days; the unsigned difference of two readings stays
    // right across one wrap.
    return static_cast<uint32_t>(rtosMonoNs() / 1000000u);
}

// Counter mode with a little-endian counter starting at 1, as the archive format has it.
void aesCtrLe(const uint8_t key[AES_KEYLEN], uint8_t* data, uint32_t length) {
    AES_ctx ctx;
    AES_init_ctx(&ctx, key);
    uint8_t counter[AES_BLOCKLEN] = {};
    uint8_t stream[AES_BLOCKLEN];
    for (uint32_t pos = 0; pos < length; pos += AES_BLOCKLEN) {
        // Increments before use, so the first block is encrypted with 1, and carries upwards only
        // while a byte wraps to 0. Block 255 has counter[0] = 255; block 256 makes it 0 and
        // counter[1] = 1.
        for (int i = 0; i < AES_BLOCKLEN && ++counter[i] == 0; ++i) {
        }
        // The cipher works in place, so it gets a copy: the counter itself must survive for the
        // next block.
        memcpy(stream, counter, sizeof stream);
        AES_ECB_encrypt(&ctx, stream);
        // The last block may be short: 20 bytes are done as 16 and then 4, and the rest of that
        // key stream is dropped.
        const uint32_t n = length - pos < AES_BLOCKLEN ? length - pos : AES_BLOCKLEN;
        for (uint32_t i = 0; i < n; ++i) {
            data[pos + i] ^= stream[i];
        }
    }
    memset(&ctx, 0, sizeof ctx);
    memset(stream, 0, sizeof stream);
}

// Raw inflate into a zeroed buffer of size + 1; never more than size bytes are stored.
int inflateAll(uint8_t* in, uint32_t inLength, uint32_t size, char** out) {
    // The extra byte keeps the text terminated even when all size bytes are stored. If the stream
    // yields fewer, the tail stays zero, while the length reported to the caller is still the
    // header's.
    auto* text = static_cast<uint8_t*>(calloc(static_cast<size_t>(size) + 1, 1));
    if (text == nullptr) {
        syslogx(LOG_ERR_P, "unzip_decr(): zlib init failure");
        return -1;
    }
    z_stream zs{};
    // Negative window bits select raw deflate, without the zlib header and checksum, which is how
    // a ZIP member is stored.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        free(text);
        syslogx(LOG_ERR_P, "unzip_decr(): zlib init failure");
        return -1;
    }
    uint8_t piece[CHUNK];
    uint32_t consumed = 0;
    uint32_t stored = 0;
    int result = 0;
    bool done = false;
    while (!done) {
        // New input is handed over only once zlib has used up the last piece; until then further
        // rounds just drain more output from it.
        if (zs.avail_in == 0) {
            if (consumed == inLength) {
                break;  // the data ends without a final block: what was inflated stays
            }
            const uint32_t n = inLength - consumed < CHUNK ? inLength - consumed : CHUNK;
            zs.next_in = in + consumed;
            zs.avail_in = n;
            consumed += n;
        }
        zs.next_out = piece;
        zs.avail_out = CHUNK;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that this round could make no progress; the next piece of input
        // may resolve it, so it is not a failure here.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            syslogx(LOG_ERR_P, "unzip_decr(): zlib failure");
            result = -1;
            break;
        }
        // Inflating goes through piece so that surplus output never reaches text. With size 100
        // and 90 stored, 50 produced bytes meet a room of 10: 10 are kept and the loop ends below.
        const uint32_t produced = CHUNK - zs.avail_out;
        const uint32_t room = size - stored;
        const uint32_t keep = produced < room ? produced : room;
        memcpy(text + stored, piece, keep);
        stored += keep;
        if (rc == Z_STREAM_END) {
            // The unit's log has this line for every archive whose stream ends; decoding goes on.
            syslogx(LOG_WARN_P, "unzip_decr(): zlib unexpected end of stream");
        }
        if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed == inLength)) {
            done = true;
        } else if (produced > room) {
            // More text than the header announced: the rest is not kept.
            done = true;
        }
    }
    inflateEnd(&zs);
    if (result != 0) {
        free(text);
        return -1;
    }
    *out = reinterpret_cast<char*>(text);
    return 0;
}

}  // namespace

// The material is replaced as a whole under the lock, so a concurrent derivation works with either
// the old set or the new one, never a mixture.
void unzip_setKeyMaterial(const UnzipKeyMaterial* material) {
    std::lock_guard<std::mutex> g(g_keyLock);
    if (material == nullptr) {
        memset(&g_key, 0, sizeof g_key);
        g_haveKey = false;
        return;
    }
    g_key = *material;
    g_key.key[sizeof g_key.key - 1] = '\0';
    g_haveKey = true;
}

// The global material is replaced only at the end, after every check has passed; on a false return
// whatever was set before stays in force.
bool unzip_loadKeyMaterial() {
    const char* path = getenv("UNIT_CHANNELS_KEY_FILE");
    if (path == nullptr || *path == '\0') {
        return false;
    }
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    // Key material that other users can read is no secret any more.
    struct stat st {};
    // The mode is taken from the open descriptor, not the path, so it belongs to the very file
    // that is read below even if the path is replaced meanwhile.
    if (fstat(fileno(f), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fclose(f);
        syslogx(LOG_ERR_P,
                "unzip: key file %s is open to group or others (mode %03o), refused: chmod 600 it",
                path, static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    UnzipKeyMaterial m{};
    // Defaults for a file with one line only: adding 0 and masking with 0xFF leaves each derived
    // byte as it is.
    m.iterations = KEY_ITERATIONS;
    m.addend = 0;
    m.mask = 0xFF;
    char line[64] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    if (ok) {
        line[strcspn(line, "\r\n")] = '\0';
        // The key must have exactly 16 characters after the line end is cut. The copy below runs
        // for any length, which stays inside the 64-byte line, and ok keeps a wrong one from being
        // used.
        ok = strlen(line) == UNZIP_PWD_LENGTH;
        memcpy(m.key, line, UNZIP_PWD_LENGTH);
    }
    char second[64];
    if (ok && fgets(second, sizeof second, f) != nullptr) {
        int it = 0;
        unsigned add = 0, mask = 0;
        // A second line is optional, but one that is present must hold all three numbers and a
        // positive iteration count; even an empty second line refuses the file.
        if (sscanf(second, "%d %u %u", &it, &add, &mask) == 3 && it > 0) {
            m.iterations = it;
            m.addend = add;
            m.mask = mask;
        } else {
            ok = false;
        }
    }
    fclose(f);
    memset(line, 0, sizeof line);
    if (ok) {
        unzip_setKeyMaterial(&m);
    }
    memset(&m, 0, sizeof m);
    return ok;
}

int get_unzip_pwd_epk(const char* epk, char* out, uint32_t length) {
    UnzipKeyMaterial m;
    {
        // Copied under the lock so that the slow key derivation below does not hold up other users
        // of the material.
        std::lock_guard<std::mutex> g(g_keyLock);
        if (!g_haveKey) {
            return -1;
        }
        m = g_key;
    }
    // The key block: the key material XORed into a zeroed block, a text up to its first zero.
    char block[17] = {};
    for (uint32_t i = 0; i < 16; ++i) {
        block[i] = static_cast<char>(block[i] ^ m.key[i]);
    }
    uint8_t salt[16] = {};
    // Folds up to 32 EPK characters into 16 salt bytes: characters 0 and 16 share salt[0], so 'A'
    // (0x41) and '1' (0x31) give 0x70. Later characters have no influence, and a null EPK leaves
    // the salt zeroed.
    for (uint32_t i = 0; epk != nullptr && i < 32 && epk[i] != '\0'; ++i) {
        salt[i % 16] ^= static_cast<uint8_t>(epk[i]);
    }
    auto* raw = static_cast<uint8_t*>(malloc(length));
    if (raw == nullptr ||
        pbkdf2(block, salt, sizeof salt, m.iterations, raw, static_cast<int32_t>(length)) != 0) {
        free(raw);
        return -1;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // Maps each byte to the printable range 32 to 126. With addend 0 and mask 0xFF a raw 200
        // gives 200 % 95 = 10, plus 32 is 42, the character '*'.
        out[i] = static_cast<char>((((raw[i] + m.addend) & m.mask) % 95) + 32);
    }
    out[length] = '\0';
    memset(raw, 0, length);
    free(raw);
    memset(block, 0, sizeof block);
    memset(&m, 0, sizeof m);
    return 0;
}

int get_unzip_pwd(char* out, uint32_t length) {
    return get_unzip_pwd_epk(seramGetEPKPtr(), out, length);
}

int unzip_decr_buffer(const uint8_t* data, size_t size, const char* name, const char* password,
                      char** text, uint32_t* length) {
    const uint32_t start = msNow();
    // All fixed header fields read below lie within these 30 bytes.
    if (size < HEADER_SIZE) {
        syslogx(LOG_ERR_P, "unzip_decr(): unexpect header of zip file");
        return -1;
    }
    const uint32_t sig = le32(data);
    if (sig != LOCAL_HEADER_SIG) {
        syslogx(LOG_ERR_P, "unzip_decr(): wrong local header 0x%08X", sig);
        return -1;
    }
    const uint16_t version = le16(data + 4);
    if (version > 20) {
        syslogx(LOG_ERR_P, "unzip_decr(): too high version needed to extract %d", version);
        return -1;
    }
    const uint32_t compressed = le32(data + 18);
    const uint32_t uncompressed = le32(data + 22);
    const uint32_t nameLen = le16(data + 26);
    const uint32_t extraLen = le16(data + 28);
    size_t pos = HEADER_SIZE;
    // pos never exceeds size here, so the subtraction cannot wrap; the later length checks use the
    // same form.
    if (size - pos < nameLen) {
        syslogx(LOG_ERR_P, "unzip_decr(): unexpect header of zip file");
        return -1;
    }
    char member[NAME_KEPT + 1] = {};
    // Cut to 39 characters and used only in the final log line when the caller gave no name.
    memcpy(member, data + pos, nameLen < NAME_KEPT ? nameLen : NAME_KEPT);
    pos += nameLen;
    // The extra field must hold the whole AES field: anything shorter is read as salt.
    if (extraLen < AES_EXTRA_SIZE || size - pos < AES_EXTRA_SIZE) {
        syslogx(LOG_ERR_P, "unzip_decr(): wrong extra field header 0x%04X",
                size - pos >= 2 ? le16(data + pos) : 0u);
        return -1;
    }
    const uint8_t* ex = data + pos;
    if (le16(ex) != 0x9901) {
        syslogx(LOG_ERR_P, "unzip_decr(): wrong extra field header 0x%04X", le16(ex));
        return -1;
    }
    if (le16(ex + 6) != 0x4541) {
        syslogx(LOG_ERR_P, "unzip_decr(): wrong extra field header 0x%04X", le16(ex + 6));
        return -1;
    }
    // Strength 1 is AES-128, the strength that goes with an 8-byte salt; other strengths would
    // shift everything behind the salt.
    if (ex[8] != 1) {
        syslogx(LOG_ERR_P, "unzip_decr(): wrong AES encryption depth %d", ex[8]);
        return -1;
    }
    if (le16(ex + 9) != 8) {
        syslogx(LOG_ERR_P, "unzip_decr(): compression algo %d", le16(ex + 9));
        return -1;
    }
    // So far only the 11 bytes of the AES field are known to be present; a longer extra field must
    // lie in the file too before it is skipped.
    if (size - pos < extraLen) {
        syslogx(LOG_ERR_P, "unzip_decr(): unexpected shit in zip file");
        return -1;
    }
    pos += extraLen;
    // The sizes come from outside: the data must hold salt, verifier and code and lie inside
    // the file, and the text must have a bounded size.
    if (compressed < DATA_OVERHEAD || compressed > size - pos) {
        syslogx(LOG_ERR_P, "unzip_decr(): data read error compressed size %d",
                static_cast<int>(compressed));
        return -1;
    }
    if (uncompressed > UNZIP_MAX_UNCOMPRESSED) {
        syslogx(LOG_ERR_P, "unzip_decr(): out of memory, compressed size %d",
                static_cast<int>(compressed));
        return -1;
    }
    // Cannot wrap, as the size was checked against the overhead. With a compressed size of 120 the
    // ciphertext starts at offset 10 from the salt and the authentication code at 110.
    const uint32_t encLength = compressed - DATA_OVERHEAD;
    const uint8_t* salt = data + pos;
    const uint8_t* enc = salt + SALT_SIZE + VERIFIER_SIZE;
    const uint8_t* auth = enc + encLength;
    if (password == nullptr) {
        syslogx(LOG_ERR_P, "unzip_decr(): auth_code incorrect");
        return -1;
    }
    // Holds, in this order, the AES key, the HMAC key and the two verifier bytes. A wrong password
    // shows up in the authentication compare below.
    uint8_t keys[2 * AES_KEYLEN + VERIFIER_SIZE];
    if (pbkdf2(password, salt, SALT_SIZE, KEY_ITERATIONS, keys, sizeof keys) != 0) {
        syslogx(LOG_ERR_P, "unzip_decr(): auth_code incorrect");
        return -1;
    }
    uint8_t mac[SHA1_DIGEST_SIZE];
    // The code covers the ciphertext, so altered data is refused before anything is decrypted or
    // inflated. Only the first 10 bytes of the digest are stored in the archive and compared.
    hmac_sha1(keys + AES_KEYLEN, AES_KEYLEN, enc, encLength, mac);
    // In constant time: an early-out compare tells a forger how many leading bytes were right.
    if (CRYPTO_memcmp(mac, auth, AUTH_SIZE) != 0) {
        memset(keys, 0, sizeof keys);
        syslogx(LOG_ERR_P, "unzip_decr(): auth_code incorrect");
        return -1;
    }
    // Decryption works in place and the input is const, hence a copy; the 16 spare bytes also keep
    // the request above zero when there is no ciphertext.
    auto* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(encLength) + 16));
    if (buf == nullptr) {
        memset(keys, 0, sizeof keys);
        syslogx(LOG_ERR_P, "unzip_decr(): out of memory, compressed size %d",
                static_cast<int>(compressed));
        return -1;
    }
    memcpy(buf, enc, encLength);
    aesCtrLe(keys, buf, encLength);
    memset(keys, 0, sizeof keys);
    char* out = nullptr;
    const int rc = inflateAll(buf, encLength, uncompressed, &out);
    free(buf);
    if (rc != 0) {
        return -1;
    }
    *text = out;
    *length = uncompressed;
    syslogx(
        LOG_INFO_P,
        "unzip_decr(): sucessfully decrypted and unzipped %s, %d bytes (%d compressed) in %d ms",
        name != nullptr ? name : member, static_cast<int>(uncompressed),
        static_cast<int>(encLength), static_cast<int>(msNow() - start));
    return 0;
}

int unzip_decr(const char* path, char** text, uint32_t* length) {
    const std::string host = driveResolve(path);
    FILE* f = host.empty() ? nullptr : fopen(host.c_str(), "rb");
    if (f == nullptr) {
        syslogx(LOG_ERR_P, "unzip_decr(): file not found : %s", path);
        return -1;
    }
    // The archive is read whole; a file beyond what any text may need is refused.
    fseek(f, 0, SEEK_END);
    // A failed ftell gives -1, which must be refused before the value is cast to unsigned. The
    // upper limit is twice 16 MiB, so 32 MiB.
    const long fileSize = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (fileSize < 0 || static_cast<unsigned long>(fileSize) > 2ul * UNZIP_MAX_UNCOMPRESSED) {
        fclose(f);
        syslogx(LOG_ERR_P, "unzip_decr(): unexpect header of zip file");
        return -1;
    }
    // One byte more than needed, so that an empty file does not ask for zero bytes and null can
    // only mean out of memory.
    auto* data = static_cast<uint8_t*>(malloc(static_cast<size_t>(fileSize) + 1));
    const size_t got = data != nullptr ? fread(data, 1, static_cast<size_t>(fileSize), f) : 0;
    fclose(f);
    if (data == nullptr) {
        syslogx(LOG_ERR_P, "unzip_decr(): out of memory, compressed size %d",
                static_cast<int>(fileSize));
        return -1;
    }
    char password[UNZIP_PWD_LENGTH + 1];
    const bool havePwd = get_unzip_pwd(password, UNZIP_PWD_LENGTH) == 0;
    // Passes the bytes really read, not the file size, so a short read is caught by the length
    // checks. Without a password the call still runs and is refused there with a message.
    const int rc = unzip_decr_buffer(data, got, path, havePwd ? password : nullptr, text, length);
    memset(password, 0, sizeof password);
    free(data);
    return rc;
}
