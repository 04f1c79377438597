/*
 * ttsapi.h - client library for a networked text-to-speech server.
 *
 * Plain C interface (C99 and C++). Every call returns an integer result code
 * or hands one back through an out-argument:
 *
 *    1   success (file requests: the server's own code 1)
 *    0   buffer requests: a record was delivered and more follow
 *   -1   bad server: null or empty name, port outside 1..65535, unknown host
 *   -2   the socket could not be created (or configured)
 *   -3   the connection was refused, failed or timed out
 *   -4   a send or receive failed or came up short
 *   -5   out of memory
 *   -6   the text rule is broken
 *   -7   the voice format is not allowed for this request
 *   -8   the name rule is broken, text format 4 with a speaker outside
 *        300..399, or a needed file name is missing
 *   -9   the status reply is not "+OK"; also the effect request's result
 *   -10  the speaker id is outside 0..600
 *   -14  encryption failed (session key, text encryption, voice decryption)
 *   -15  the encrypted-mode handshake failed
 *   any other value: the server's own result code, passed on with its sign.
 * TTSResultName and TTSResultText (at the end) give each code in words; the
 * enum TTSResultCode names the library's own codes.
 *
 * Memory: voice buffers and mark arrays returned by the library come from
 * malloc and are released by the caller with free(); envelope results of
 * aeskq_Encrypt/aeskq_Decrypt are released with aeskq_free().
 *
 * Signals: the file, buffer, SSML, status and legacy requests ignore SIGTERM while
 * they run and restore the dispositions they found on entry before they
 * return. Dispositions are process-wide: see "Threads and signals" in doc/api.md.
 *
 * I/O names: the stream calls readline, readn, writen, reads, readstimeout
 * and ConnectTimeout share their names with other libraries (GNU readline
 * has its own readline). Define TTSAPI_NO_IO_NAMES before including this
 * header to leave those six names undeclared; the same calls stay available
 * as ttsapi_readline, ttsapi_readn, ttsapi_writen, ttsapi_reads,
 * ttsapi_readstimeout and ttsapi_ConnectTimeout. A program compiled with
 * this header calls the prefixed symbols under either spelling, so it never
 * binds another library's readline to ours, whatever the link order. See
 * "Names shared with other libraries" in doc/api.md.
 */
#ifndef TTSAPI_H
#define TTSAPI_H

#include <stdint.h>

/* The version of this header and of the library it belongs to. These lines
 * are the one place the version is written: the build reads its version
 * from them. TTSAPI_VERSION_STRING is "MAJOR.MINOR.PATCH". */
#define TTSAPI_VERSION_MAJOR 1
#define TTSAPI_VERSION_MINOR 1
#define TTSAPI_VERSION_PATCH 0
#define TTSAPI_VERSION_STRING "1.1.0"

#if defined(__GNUC__) || defined(__clang__)
#define TTSAPI_EXPORT __attribute__((visibility("default")))
#else
#define TTSAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

/* ------------------------------------------------------------------------
 * Process-wide timeouts, in seconds. Assign at any time; each request reads
 * the value when it needs it.
 *   g_nConnectTimeout      bound on connecting (initially 3)
 *   g_nSendReceiveTimeout  bound on each wait for incoming data (initially
 *                          300); writes have no timeout
 * ---------------------------------------------------------------------- */
extern TTSAPI_EXPORT int g_nConnectTimeout;
extern TTSAPI_EXPORT int g_nSendReceiveTimeout;

/* One mark of an SSML synthesis: three numbers the server defines and the
 * mark's name, NUL-terminated. 524 bytes, no padding. */
typedef struct MarkEntry {
    int value1;
    int value2;
    int value3;
    char mark_name[512];
} MarkEntry;

/* ------------------------------------------------------------------------
 * File synthesis: the server synthesizes `text` and writes the voice to
 * dir_name/file_name on its own side. One connection per call.
 *
 * text, text_len   at least text_len bytes before the text's first NUL;
 *                  text_len > 0. Only text_len bytes are sent.
 * dir_name         NULL or "" for none; at most 127 characters, no leading
 *                  or trailing space, none of : * ? " < > | tab CR LF
 *                  (nor parentheses with voice_format 17)
 * file_name        1..127 characters; additionally no / or \.
 * spk_id           0..600
 * voice_format     0..6, 10..13 or 17
 * text_format      0..4 (others are sent as 0); 4 needs spk_id 300..399
 * volume           0..500, speed 50..400, pitch 50..200 (clamped);
 *                  negative means "not given" (server default)
 * dict_id          0..100, or anything else for the speaker's dictionary
 *                  (spk_id / 100)
 *
 * Returns -1, -2, -3, -4, -6, -7, -8, -10, or the server's result code
 * (1 means success). TTSRequestFile sends text format 0, dictionary 0 and
 * leaves volume, speed and pitch to the server.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT int TTSRequestFile(const char *server_ip, int port, const char *text, int text_len,
                                 const char *dir_name, const char *file_name, int spk_id,
                                 int voice_format);
TTSAPI_EXPORT int TTSRequestFileEx(const char *server_ip, int port, const char *text,
                                   int text_len, const char *dir_name, const char *file_name,
                                   int spk_id, int voice_format, int text_format, int volume,
                                   int speed, int pitch, int dict_id);

/* ------------------------------------------------------------------------
 * Buffer synthesis: the voice comes back record by record over a connection
 * that the caller holds between calls.
 *
 * server_ip, port, text, text_len, spk_id, text_format, volume, speed, pitch
 *            and dict_id as for file synthesis (text format 1 is sent as 0
 *            unless bAll is 1). The TTSRequestBuffer and _TTSRequestBuffer
 *            variants send text format 0, dictionary 0 and no prosody.
 *            These are checked and read on the first call only; later calls
 *            may pass anything there.
 * voice_format  by bAll: 0: 0, 2..5; 1 and 2: 0..6, 10..13, 17; 3: 0, 2,
 *            3, 4; any other bAll: none (-7)
 * sockfd     in/out: set it to -1 before a first call. The call stores the
 *            exchange's socket here; every call that ends the exchange closes
 *            it and stores -1. The library only ever closes sockets it made.
 * nVoiceLen  out: bytes of voice data returned (plain length in encrypted
 *            mode); -1 after a failure
 * bFirst     1 first call (checks, connects, sends the text, reads the first
 *            record); 0 next record; 2 stop (bAll 0 only: sends the stop byte
 *            and closes; with any other bAll it reads the next record)
 * bAll       delivery mode 0..3, the same on every call of an exchange; with 0
 *            each later call asks for the next record first
 * nRet       out: 0 a record came and more follow; 1 the exchange is over;
 *            negative: it failed (-1..-8, -10, -14, -15, or the server's code)
 * pKey       _TTSRequestBuffer/_TTSRequestBufferEx only: NULL for a plain
 *            exchange, or the address of the caller's key-slot pointer
 *            (initially NULL) for an encrypted one. The library allocates the
 *            slot on the first call and releases it (storing NULL) when the
 *            exchange ends; a caller that abandons an exchange with
 *            CloseKQSocket frees *pKey itself.
 *
 * Returns the record's voice data followed by one zero byte (malloc'd; the
 * caller frees it), or NULL when the record carried none, after a stop and
 * after every failure.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT char *TTSRequestBuffer(int *sockfd, const char *server_ip, int port,
                                     const char *text, int text_len, int *nVoiceLen, int spk_id,
                                     int voice_format, int bFirst, int bAll, int *nRet);
TTSAPI_EXPORT char *TTSRequestBufferEx(int *sockfd, const char *server_ip, int port,
                                       const char *text, int text_len, int *nVoiceLen,
                                       int spk_id, int voice_format, int text_format, int volume,
                                       int speed, int pitch, int dict_id, int bFirst, int bAll,
                                       int *nRet);
TTSAPI_EXPORT char *_TTSRequestBuffer(int *sockfd, const char *server_ip, int port,
                                      const char *text, int text_len, int *nVoiceLen,
                                      int spk_id, int voice_format, int bFirst, int bAll,
                                      int *nRet, char **pKey);
TTSAPI_EXPORT char *_TTSRequestBufferEx(int *sockfd, const char *server_ip, int port,
                                        const char *text, int text_len, int *nVoiceLen,
                                        int spk_id, int voice_format, int text_format, int volume,
                                        int speed, int pitch, int dict_id, int bFirst, int bAll,
                                        int *nRet, char **pKey);

/* ------------------------------------------------------------------------
 * SSML buffer synthesis: the buffer exchange for an SSML document (voice
 * formats 0, 2, 3, 4), with the marks of each record. The request carries
 * text format 1 and delivery mode 0, but the server sends its records
 * unasked: no continuation is sent and there is no stop.
 *
 * nMarkCount  out: marks returned by this call; 0 none; -1 when the server
 *             reported a negative count
 * pMarks      out: a new malloc'd array of nMarkCount entries when this call
 *             returns marks (the caller frees it); untouched otherwise. A call
 *             that fails releases the array it made and stores 0 marks.
 * bFirst      1 first call; any other value reads the next record (there is
 *             no stop message)
 * Other arguments, results and ownership as for the buffer request.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT char *TTSRequestBufferSSMLEx(int *sockfd, const char *server_ip, int port,
                                           const char *text, int text_len, int *nVoiceLen,
                                           int spk_id, int voice_format, int volume, int speed,
                                           int pitch, int dict_id, int *nMarkCount,
                                           MarkEntry **pMarks, int bFirst, int *nRet);
TTSAPI_EXPORT char *_TTSRequestBufferSSMLEx(int *sockfd, const char *server_ip, int port,
                                            const char *text, int text_len, int *nVoiceLen,
                                            int spk_id, int voice_format, int volume, int speed,
                                            int pitch, int dict_id, int *nMarkCount,
                                            MarkEntry **pMarks, int bFirst, int *nRet,
                                            char **pKey);

/* ------------------------------------------------------------------------
 * Status, load and effect. Each call makes one connection of its own and
 * closes it before returning.
 *   TTSRequestStatus    sends "SMON", reads one status line (its first 9
 *                       characters at most, each awaited for at most
 *                       g_nSendReceiveTimeout), then sends "QUIT". Returns
 *                       the number at offset 6 of the line (1: the service
 *                       is on; -1 is reported as 0; a line that ends before
 *                       offset 6 gives 0); -9 when the line does not begin
 *                       with "+OK"; or -1 (server_ip NULL or empty, unknown
 *                       host), -2, -3, -4. It ignores SIGTERM while it runs.
 *   TTSOverloadRequest  zeroes the 343 bytes at `record` (the caller's
 *                       buffer), sends `query` as a decimal number and
 *                       receives the server's load record there: 1 when it
 *                       arrived whole, else -1..-4 (what arrived stays);
 *                       -4 at once when `record` is NULL.
 *   TTSRequestEffect    sends an effect record (dir_name, file_name,
 *                       effect_text, payload_len, spk_id, voice_format and
 *                       effect_value) and payload_len bytes of `payload`,
 *                       then reads the server's reply and ignores it.
 *                       Returns -9 after a complete exchange, whatever the
 *                       reply holds (it prints "TTSRequestEffect:1331" on
 *                       stdout: do not use it while stdout carries audio).
 *                       Before connecting: -1 (server_ip NULL or empty), -6
 *                       (payload NULL or payload_len <= 0), -7
 *                       (voice_format < 0). Then -1..-4. Once connected and
 *                       before anything is sent: -8 (file_name NULL,
 *                       dir_name over 127 characters, file_name or
 *                       effect_text over 31), -10 (spk_id longer than 3
 *                       characters), -7 (voice_format over 8 digits).
 *                       dir_name and effect_text may be NULL (sent as zeros).
 *   The load and effect requests leave signal dispositions alone.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT int TTSRequestStatus(const char *server_ip, int port);
TTSAPI_EXPORT int TTSOverloadRequest(const char *server_ip, int port, int query, char *record);
TTSAPI_EXPORT int TTSRequestEffect(const char *server_ip, int port, const char *payload,
                                   int payload_len, const char *dir_name, const char *file_name,
                                   const char *effect_text, int spk_id, int voice_format,
                                   int effect_value);

/* ------------------------------------------------------------------------
 * Legacy requests, kept for existing callers. They connect with a plain
 * blocking connect (g_nConnectTimeout does not apply) and check their
 * parameters (text non-null and text_len >= 0, so 0 passes; spk_id 0..600;
 * voice_format 0..20) only once connected: a failed check costs a connection
 * on which nothing is sent. An empty server_ip goes to the resolver (-1).
 * Like the other requests they ignore SIGTERM while they run.
 *   TTSRequestFile_old    the server's result code, or -1..-4, -6, -7, -10,
 *                         -8 (file_name NULL, or dir_name or file_name over
 *                         127 characters). A NULL dir_name is sent empty.
 *   TTSRequestStream      prints "server connected" on stdout once connected
 *                         (do not use it while stdout carries audio). Returns
 *                         the server's result code with *pData holding
 *                         data_len + 1 malloc'd bytes (voice data and a zero
 *                         byte, kept also when the code is negative) and
 *                         *nVoiceLen data_len; what *pData held before is
 *                         replaced, not released. Voice data that does not
 *                         arrive whole, or a data_len of 0 or less, prints
 *                         "rcv streaming error" and gives -4. On failure,
 *                         -6, -7, -10 and a first byte that could not be sent
 *                         (-4) leave *pData alone; -1..-3 and every other -4
 *                         free() what *pData holds and store NULL, so it must
 *                         hold NULL or a malloc'd buffer. NULL pData or
 *                         nVoiceLen: -4 at once.
 *   TTSRequestBuffer_old  as TTSRequestBuffer, plain only: bFirst 1 starts an
 *                         exchange, any other value reads the next record
 *                         (-4 when sockfd holds -1); nothing is sent between
 *                         records. A record's result code is not looked at:
 *                         data_len and last_chunk alone decide, and a record
 *                         with data_len 0 or less succeeds with NULL and
 *                         *nVoiceLen data_len. Codes: -1..-7, -10. Every
 *                         failure closes the exchange's socket and stores -1
 *                         in sockfd and *nVoiceLen; a first call never closes
 *                         the descriptor it finds in sockfd.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT int TTSRequestFile_old(const char *server_ip, int port, const char *text,
                                     int text_len, const char *dir_name, const char *file_name,
                                     int spk_id, int voice_format);
TTSAPI_EXPORT int TTSRequestStream(const char *server_ip, int port, const char *text,
                                   int text_len, char **pData, int *nVoiceLen, int spk_id,
                                   int voice_format);
TTSAPI_EXPORT char *TTSRequestBuffer_old(int *sockfd, const char *server_ip, int port,
                                         const char *text, int text_len, int *nVoiceLen,
                                         int spk_id, int voice_format, int bFirst, int bAll,
                                         int *nRet);

/* ------------------------------------------------------------------------
 * Validators. Pure functions: they apply the same rules as the requests.
 *   CheckParameters       1 valid, else -6, -10 or -7 (legacy rule set:
 *                         text non-null and text_len >= 0; voice 0..20)
 *   Check_Text            0 or -6
 *   Check_Server          0 or -1 (name non-empty, port 1..65535)
 *   Check_SpeakerID       0 or -10
 *   Check_Voiceformat     0 or -7; the allowed set depends on bAll:
 *                         0: {0,2,3,4,5}; 1,2: {0..6,10..13,17};
 *                         3: {0,2,3,4}; any other bAll: none
 *   Check_dir_file_name   0 or -8
 *   Check_Textformat      the normalised text format (0..4)
 *   Check_Volume/Speed/Pitch  the normalised value (510 for "not given")
 *   Check_Dicnum          the dictionary number that will be sent
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT int CheckParameters(const char *text, int text_len, int spk_id, int voice_format);
TTSAPI_EXPORT int Check_Text(const char *text, int text_len);
TTSAPI_EXPORT int Check_Server(const char *server_ip, int port);
TTSAPI_EXPORT int Check_SpeakerID(int spk_id);
TTSAPI_EXPORT int Check_Voiceformat(int voice_format, int bAll);
TTSAPI_EXPORT int Check_dir_file_name(const char *dir_name, const char *file_name,
                                      int voice_format);
TTSAPI_EXPORT int Check_Textformat(int text_format);
TTSAPI_EXPORT int Check_Volume(int volume);
TTSAPI_EXPORT int Check_Speed(int speed);
TTSAPI_EXPORT int Check_Pitch(int pitch);
TTSAPI_EXPORT int Check_Dicnum(int dict_id, int spk_id);

/* ------------------------------------------------------------------------
 * Connection and stream I/O. Each call but CloseKQSocket also has the name
 * ttsapi_NAME (ttsapi_readline, ...), declared whatever TTSAPI_NO_IO_NAMES.
 *   ConnectTimeout  1 connected (the descriptor's flags restored); -1 failed,
 *                   the descriptor closed and errno set (ETIMEDOUT when the
 *                   wait ran out)
 *   writen          n when all n bytes were written, else -1; never raises
 *                   SIGPIPE on a socket
 *   readn           n when exactly n bytes arrived, else -1 (errno EIO at end
 *                   of stream, ETIMEDOUT when a wait exceeded
 *                   g_nSendReceiveTimeout)
 *   readstimeout    bytes of one read (1..size); -1 on timeout, end of stream
 *                   (errno EIO) or error; a timeout <= 0 fails at once
 *   reads           readstimeout with a 300-second timeout
 *   readline        one line, one byte per read, no timeout: the count
 *                   including the newline, 0 at once-closed stream, -1 on
 *                   error; at most maxlen - 1 bytes and a NUL are stored
 *   CloseKQSocket   -1 for descriptor -1; else shutdown and close, returning
 *                   close's result
 * Waits have no descriptor-number limit.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT int ttsapi_ConnectTimeout(int fd, const struct sockaddr *addr, int addrlen,
                                        int timeout);
TTSAPI_EXPORT int ttsapi_writen(int fd, const void *buf, int n);
TTSAPI_EXPORT int ttsapi_readn(int fd, void *buf, int n);
TTSAPI_EXPORT int ttsapi_readstimeout(int fd, void *buf, int size, int timeout);
TTSAPI_EXPORT int ttsapi_reads(int fd, void *buf, int size);
TTSAPI_EXPORT int ttsapi_readline(int fd, void *buf, int maxlen);
TTSAPI_EXPORT int CloseKQSocket(int sock);

/* The unprefixed names. The library still defines them for programs built
 * against version 1.0, but as a version that a new link never picks: with
 * GCC and Clang these declarations name the prefixed symbols, so that a
 * program's call goes to this library and another library's readline stays
 * that library's. */
#ifndef TTSAPI_NO_IO_NAMES
#if defined(__GNUC__) || defined(__clang__)
#define TTSAPI_IO_NAME_(name) __asm__("ttsapi_" #name)
#else
#define TTSAPI_IO_NAME_(name)
#endif
TTSAPI_EXPORT int ConnectTimeout(int fd, const struct sockaddr *addr, int addrlen, int timeout)
    TTSAPI_IO_NAME_(ConnectTimeout);
TTSAPI_EXPORT int writen(int fd, const void *buf, int n) TTSAPI_IO_NAME_(writen);
TTSAPI_EXPORT int readn(int fd, void *buf, int n) TTSAPI_IO_NAME_(readn);
TTSAPI_EXPORT int readstimeout(int fd, void *buf, int size, int timeout)
    TTSAPI_IO_NAME_(readstimeout);
TTSAPI_EXPORT int reads(int fd, void *buf, int size) TTSAPI_IO_NAME_(reads);
TTSAPI_EXPORT int readline(int fd, void *buf, int maxlen) TTSAPI_IO_NAME_(readline);
#undef TTSAPI_IO_NAME_
#endif

/* ------------------------------------------------------------------------
 * Payload encryption: AES (128-, 192- and 256-bit keys) in the 32-bit table
 * form, a padded ECB/CBC envelope over it, and the session key.
 *
 * The table cipher is NOT constant-time: its lookups depend on key and data,
 * so its timing and cache use can leak them to code sharing the machine.
 *
 *   rijndaelKeySetupEnc  fills rk (caller's, 60 words, zeroed) with the
 *   rijndaelKeySetupDec  encryption or decryption schedule of key (keybits/8
 *                        bytes); returns Nr (10, 12, 14 for 128, 192, 256
 *                        bits), or 0 for any other keybits (rk unusable)
 *   rijndaelEncrypt      one 16-byte block under a schedule of the matching
 *   rijndaelDecrypt      set-up and its Nr; in and out may be the same bytes.
 *                        An Nr no set-up returns leaves the output untouched.
 *
 *   aeskq_Encrypt  pads in (len bytes, PKCS#7 style: 1..16 bytes of value
 *                  1..16) and encrypts it; keysize 128/192/256 bits of key
 *                  (keylen bytes available), mode 1 ECB or 2 CBC with the
 *                  first 16 key bytes as initialisation vector. *out must be
 *                  NULL; on success it receives a malloc'd buffer of
 *                  len/16*16 + 17 zeroed bytes holding the ciphertext, and
 *                  the ciphertext length (len/16*16 + 16) is returned.
 *   aeskq_Decrypt  reverses it (keylen is not read; keysize/8 key bytes
 *                  are), checks and strips the padding, returns the
 *                  plaintext length (0 or more) in a buffer of len + 17
 *                  zeroed bytes stored in *out.
 *   Result codes, the first failing check deciding:
 *     -1 in is NULL; -2 len <= 0; -3 key is NULL; -5 out is NULL;
 *     -4 *out is not NULL (left as it was); -5 keysize not 128/192/256;
 *     -6 (decrypt) len not a multiple of 16; -4 mode not 1 or 2;
 *     -5 (encrypt) keysize > 8 * keylen; -100 out of memory (or a
 *     ciphertext longer than INT_MAX), *out NULL;
 *     -6 (decrypt) bad padding: *out still holds the buffer, with every
 *     block but the last, and must be released.
 *   Nothing is allocated on any other failure.
 *   aeskq_free     frees *buf and sets it to NULL; buf NULL does nothing.
 *
 *   tea_genkey     session key: the AES-128-CBC envelope, under a built-in
 *                  master key, of the challenge text (up to its first NUL,
 *                  written twice into a zeroed 30-byte area). Writes 32 bytes
 *                  to key and returns 32; returns -1 with key untouched when
 *                  the 16-byte challenge holds no NUL or a pointer is NULL.
 * ---------------------------------------------------------------------- */
TTSAPI_EXPORT int rijndaelKeySetupEnc(uint32_t rk[/*60*/], const unsigned char *key, int keybits);
TTSAPI_EXPORT int rijndaelKeySetupDec(uint32_t rk[/*60*/], const unsigned char *key, int keybits);
TTSAPI_EXPORT void rijndaelEncrypt(const uint32_t rk[], int Nr, const unsigned char pt[16],
                                   unsigned char ct[16]);
TTSAPI_EXPORT void rijndaelDecrypt(const uint32_t rk[], int Nr, const unsigned char ct[16],
                                   unsigned char pt[16]);
TTSAPI_EXPORT int aeskq_Encrypt(const unsigned char *in, int len, const unsigned char *key,
                                int keylen, int keysize, int mode, unsigned char **out);
TTSAPI_EXPORT int aeskq_Decrypt(const unsigned char *in, int len, const unsigned char *key,
                                int keylen, int keysize, int mode, unsigned char **out);
TTSAPI_EXPORT void aeskq_free(unsigned char **buf);
TTSAPI_EXPORT int tea_genkey(const unsigned char *challenge /* 16 bytes */,
                             unsigned char *key /* >= 32 bytes */);

/* ------------------------------------------------------------------------
 * Result codes by name and in words.
 *
 * TTSAPI_RESULT_CODES(X) is the one list of the codes the library makes
 * itself: X(NAME, Name, value, text). It generates the enum TTSResultCode,
 * the names and texts below and the library's own constants (kName), so none
 * of them can drift from the others. A caller may expand it too, e.g. to
 * build a table of its own.
 *
 * Servers reuse some of these values (-6, -7, -10, -14 among them) for their
 * own codes: the texts are worded to fit both.
 *
 *   TTSResultName  the constant's name ("TTS_ERR_CONNECT" for -3); for any
 *                  other value a signed byte holds "server result N".
 *   TTSResultText  one sentence on what the code means. The codes the
 *                  reference server adds (-11 text too long, -12 job failed,
 *                  -13 file not written, -16 unknown request kind) have
 *                  their meaning too; any other value "server result N".
 * For any other value from -128 to 127, a code of the server's own, both
 * return "server result N" (e.g. "server result -23"). Result codes fit a
 * signed byte; for a value outside -128..127 both return "not a result code".
 * The results are static strings, never NULL, never to be freed; both calls
 * are pure and may be called from any thread.
 * ---------------------------------------------------------------------- */
#define TTSAPI_RESULT_CODES(X)                                                                \
    X(TTS_SUCCESS, Success, 1,                                                                \
      "Success: the call did what was asked, and any connection it opened is closed.")        \
    X(TTS_MORE, More, 0,                                                                      \
      "No error: a buffer exchange delivered a record and more follow on its open "           \
      "connection (or a validator found the value valid).")                                   \
    X(TTS_ERR_SERVER, ErrServer, -1,                                                          \
      "Bad server: no name, an unknown host, or a port outside 1 to 65535.")                  \
    X(TTS_ERR_SOCKET, ErrSocket, -2, "The socket could not be created or configured.")        \
    X(TTS_ERR_CONNECT, ErrConnect, -3, "The connection was refused, failed or timed out.")    \
    X(TTS_ERR_TRANSFER, ErrTransfer, -4, "A send or receive failed or came up short.")        \
    X(TTS_ERR_MEMORY, ErrMemory, -5, "Out of memory.")                                        \
    X(TTS_ERR_TEXT, ErrText, -6,                                                              \
      "The text is missing or empty, or shorter than the length given.")                      \
    X(TTS_ERR_VOICE_FORMAT, ErrVoiceFormat, -7,                                               \
      "The voice format is not allowed for this request.")                                    \
    X(TTS_ERR_NAME, ErrName, -8,                                                              \
      "Bad or missing file or directory name, or text format 4 with a speaker outside 300 "   \
      "to 399.")                                                                              \
    X(TTS_ERR_STATUS, ErrStatus, -9,                                                          \
      "The status reply does not begin with \"+OK\" (also the effect request's result).")     \
    X(TTS_ERR_SPEAKER, ErrSpeaker, -10, "The speaker id is outside 0 to 600.")                \
    X(TTS_ERR_CRYPTO, ErrCrypto, -14,                                                         \
      "Encryption failed: the session key, the text's encryption or the voice's decryption.") \
    X(TTS_ERR_HANDSHAKE, ErrHandshake, -15, "The encrypted-mode handshake failed.")

#define TTSAPI_RESULT_ENUM_(NAME, Name, value, text) NAME = (value),
enum TTSResultCode { TTSAPI_RESULT_CODES(TTSAPI_RESULT_ENUM_) };
#undef TTSAPI_RESULT_ENUM_

TTSAPI_EXPORT const char *TTSResultName(int code);
TTSAPI_EXPORT const char *TTSResultText(int code);

/* ------------------------------------------------------------------------
 * Voice formats: what each voice_format value delivers.
 *
 * TTSAPI_VOICE_FORMATS(X) is the one list of the voice formats, one row a
 * format in ascending order of value:
 * X(value, container, encoding, rate, bits, text). A caller expands it to
 * build a table of its own, e.g. the rate of a format:
 *
 *   #define RATE_CASE(value, container, encoding, rate, bits, text) \
 *       case value: return rate;
 *   switch (voice_format) { TTSAPI_VOICE_FORMATS(RATE_CASE) }
 *
 *   value      the request's voice_format
 *   container  TTSAPI_CONTAINER_NONE   the samples alone
 *              TTSAPI_CONTAINER_WAV    a 44-byte WAV header first (RIFF
 *                                      and data sizes of the whole file)
 *              TTSAPI_CONTAINER_AU     a 24-byte AU header first (big-endian)
 *   encoding   TTSAPI_ENCODING_PCM16   linear, signed, little-endian
 *              TTSAPI_ENCODING_MULAW   G.711 mu-law
 *              TTSAPI_ENCODING_ALAW    G.711 A-law
 *              TTSAPI_ENCODING_PCM8    linear, unsigned (128 is silence)
 *   rate       samples per second; the voice is mono
 *   bits       bits per sample: 16 for PCM16, 8 for the others
 *   text       the format in a few words
 *
 * The rows say what the reference server (ttsd) delivers for each value.
 * Which values a request accepts is that request's voice-format rule
 * (Check_Voiceformat): every value of the list passes a file request and a
 * buffer request with bAll 1 or 2, and no other value does.
 * ---------------------------------------------------------------------- */
#define TTSAPI_CONTAINER_NONE 0
#define TTSAPI_CONTAINER_WAV 1
#define TTSAPI_CONTAINER_AU 2

#define TTSAPI_ENCODING_PCM16 0
#define TTSAPI_ENCODING_MULAW 1
#define TTSAPI_ENCODING_ALAW 2
#define TTSAPI_ENCODING_PCM8 3

#define TTSAPI_VOICE_FORMATS(X)                                                                 \
    X(0, TTSAPI_CONTAINER_NONE, TTSAPI_ENCODING_PCM16, 16000, 16, "16-bit PCM, 16 kHz")         \
    X(1, TTSAPI_CONTAINER_WAV, TTSAPI_ENCODING_PCM16, 16000, 16, "WAV, 16-bit PCM, 16 kHz")     \
    X(2, TTSAPI_CONTAINER_NONE, TTSAPI_ENCODING_MULAW, 8000, 8, "mu-law, 8 kHz")                \
    X(3, TTSAPI_CONTAINER_NONE, TTSAPI_ENCODING_ALAW, 8000, 8, "A-law, 8 kHz")                  \
    X(4, TTSAPI_CONTAINER_NONE, TTSAPI_ENCODING_PCM16, 8000, 16, "16-bit PCM, 8 kHz")           \
    X(5, TTSAPI_CONTAINER_NONE, TTSAPI_ENCODING_PCM16, 22050, 16, "16-bit PCM, 22,050 Hz")      \
    X(6, TTSAPI_CONTAINER_WAV, TTSAPI_ENCODING_PCM16, 8000, 16, "WAV, 16-bit PCM, 8 kHz")       \
    X(10, TTSAPI_CONTAINER_WAV, TTSAPI_ENCODING_MULAW, 8000, 8, "WAV, mu-law, 8 kHz")           \
    X(11, TTSAPI_CONTAINER_WAV, TTSAPI_ENCODING_ALAW, 8000, 8, "WAV, A-law, 8 kHz")             \
    X(12, TTSAPI_CONTAINER_WAV, TTSAPI_ENCODING_PCM16, 22050, 16, "WAV, 16-bit PCM, 22,050 Hz") \
    X(13, TTSAPI_CONTAINER_NONE, TTSAPI_ENCODING_PCM8, 8000, 8, "8-bit unsigned PCM, 8 kHz")    \
    X(17, TTSAPI_CONTAINER_AU, TTSAPI_ENCODING_MULAW, 8000, 8, "AU, mu-law, 8 kHz")

/* ------------------------------------------------------------------------
 * Event loops: exchanges that never block. (An extension of this library,
 * beside the interface above; the names carry the prefix ttsapi_.)
 *
 * One request description starts one exchange of any kind; the caller's
 * loop then waits on the exchange's descriptor for the events it names, or
 * until its timeout, and calls ttsapi_step, which never blocks and never
 * sleeps. Voice and marks come out record by record, as the same bytes and
 * marks the blocking calls return for the same request. No signal is
 * touched (sends use MSG_NOSIGNAL) and there is no shared state: any number
 * of exchanges may run on one thread, and exchanges on different threads
 * never interfere. One exchange is used by one thread at a time.
 *
 *   ttsapi_request req = {.size = sizeof req, .kind = TTSAPI_KIND_BUFFER,
 *                         .server_ip = "127.0.0.1", .port = 7000,
 *                         .text = "Hello", .text_len = 5, .bAll = 1};
 *   int rc;
 *   ttsapi_exchange *ex = ttsapi_start(&req, &rc);
 *   while (ex) {
 *       struct pollfd p = {ttsapi_fd(ex), (short)ttsapi_events(ex), 0};
 *       poll(&p, 1, ttsapi_timeout(ex));
 *       int s = ttsapi_step(ex);
 *       if (s == TTSAPI_VOICE) { int n; const char *v = ttsapi_voice(ex, &n); ... }
 *       if (s == TTSAPI_DONE) { rc = ttsapi_result(ex); ttsapi_free(ex); ex = NULL; }
 *   }
 * See "Event loops" in doc/api.md.
 * ---------------------------------------------------------------------- */

/* Request kinds. */
#define TTSAPI_KIND_FILE 0   /* TTSRequestFileEx */
#define TTSAPI_KIND_BUFFER 1 /* _TTSRequestBufferEx, all records of one exchange */
#define TTSAPI_KIND_SSML 2   /* _TTSRequestBufferSSMLEx, all records */
#define TTSAPI_KIND_STATUS 3 /* TTSRequestStatus */
#define TTSAPI_KIND_LOAD 4   /* TTSOverloadRequest */
#define TTSAPI_KIND_EFFECT 5 /* TTSRequestEffect (prints nothing) */

/* Events an exchange waits for: the values of POLLIN and POLLOUT. */
#define TTSAPI_READ 0x001
#define TTSAPI_WRITE 0x004

/* What ttsapi_step reports. */
#define TTSAPI_WAIT 0  /* wait for ttsapi_events / ttsapi_timeout, then step again */
#define TTSAPI_VOICE 1 /* a record arrived: ttsapi_voice, ttsapi_marks */
#define TTSAPI_DONE 2  /* the exchange is over: ttsapi_result; nothing is held */

/* One request. Fill it with designated initialisers and set `size` to
 * sizeof(ttsapi_request): fields added in later versions go at the end, and
 * the library reads those beyond `size` as zero. Fields a kind does not use
 * are ignored. The strings and the text are copied at start. */
typedef struct ttsapi_request {
    uint32_t size;         /* sizeof(ttsapi_request) */
    int kind;              /* TTSAPI_KIND_... */
    const char *server_ip; /* dotted IPv4 address or host name */
    int port;
    const char *text; /* text, SSML document, or the effect's payload */
    int text_len;
    int spk_id;
    int voice_format;
    int text_format; /* file and buffer */
    int volume;      /* 0: not given (the classic calls' -1) */
    int speed;       /* 0: not given */
    int pitch;       /* 0: not given */
    int dict_id;
    int bAll;              /* buffer: delivery mode 0..3 */
    int encrypted;         /* buffer and SSML: nonzero for the encrypted mode */
    const char *dir_name;  /* file and effect */
    const char *file_name; /* file and effect */
    const char *effect_text;
    int effect_value;
    int query;              /* load: the query value */
    char *load_record;      /* load: >= 343 bytes, caller-owned, written as it arrives */
    int connect_timeout_ms; /* 0: g_nConnectTimeout seconds */
    int receive_timeout_ms; /* bound on each wait for progress; 0: g_nSendReceiveTimeout s */
    int timeout_ms;         /* the whole exchange; 0: no bound beyond the two above */
} ttsapi_request;

typedef struct ttsapi_exchange ttsapi_exchange;

/* Checks the request as the blocking call does, resolves the server (a
 * dotted address never blocks; a host name is resolved here, through the C
 * library, which may block) and starts a non-blocking connect. Returns the
 * exchange, or NULL with the result code in *result when the exchange ended
 * at once (the blocking call's codes: -1, -2, -3, -5, -6, -7, -8, -10; -6
 * also for a NULL request or a size below that of this version). */
TTSAPI_EXPORT ttsapi_exchange *ttsapi_start(const ttsapi_request *req, int *result);
/* The descriptor to wait on; -1 once the exchange is over. */
TTSAPI_EXPORT int ttsapi_fd(const ttsapi_exchange *ex);
/* TTSAPI_READ and/or TTSAPI_WRITE; 0 once the exchange is over. */
TTSAPI_EXPORT int ttsapi_events(const ttsapi_exchange *ex);
/* Milliseconds to the exchange's next deadline (0: step now); -1: none. */
TTSAPI_EXPORT int ttsapi_timeout(const ttsapi_exchange *ex);
/* Does what can be done without blocking: TTSAPI_WAIT, TTSAPI_VOICE or
 * TTSAPI_DONE. A deadline that has passed ends the exchange with the code
 * the blocking call gives for a timeout at that point (-3 connecting, -15
 * within the handshake record, else -4). Delivery mode 0 asks for each
 * record after the previous one was handed out. A loop with edge-triggered
 * readiness steps until TTSAPI_WAIT before it waits again. */
TTSAPI_EXPORT int ttsapi_step(ttsapi_exchange *ex);
/* The voice of the record the last step handed out (deciphered, a zero byte
 * after it); valid until the next step, cancel or free. NULL with *len 0
 * when the record has none. */
TTSAPI_EXPORT const char *ttsapi_voice(const ttsapi_exchange *ex, int *len);
/* The marks of that record (SSML); *count -1 when the server sent a
 * negative count. Valid as long as the voice. */
TTSAPI_EXPORT const MarkEntry *ttsapi_marks(const ttsapi_exchange *ex, int *count);
/* Once TTSAPI_DONE: what the blocking call returns (file: the server's code;
 * buffer and SSML: 1 or the failure code; status: the status value; load:
 * 1; effect: -9). TTS_MORE (0) while the exchange runs. */
TTSAPI_EXPORT int ttsapi_result(const ttsapi_exchange *ex);
/* Ends the exchange now and releases its descriptor and memory. Between
 * records of delivery mode 0 it sends the protocol's stop request first
 * and the result becomes 1, as a blocking stop gives; otherwise it closes
 * and the result becomes -4. Nothing once the exchange is over. */
TTSAPI_EXPORT void ttsapi_cancel(ttsapi_exchange *ex);
/* Cancels the exchange if it runs and frees it. NULL is ignored. */
TTSAPI_EXPORT void ttsapi_free(ttsapi_exchange *ex);

#ifdef __cplusplus
}
#endif

#endif /* TTSAPI_H */
