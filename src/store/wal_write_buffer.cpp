// The WAL write buffer. Only the canonical shape of a frame that does not end a commit is
// gathered: a 24-byte header that continues what is gathered, then its page right after it.
// Anything else goes to the file directly, after what was gathered: the WAL's own header, a frame
// rewritten in place, a write split at a sync point, and the frame that ends a commit (its header's
// database size field is not zero). That last rule is what keeps every commit in the file before
// SQLite publishes it: the commit's frame is written, with everything before it, before its write
// returns. It also covers the headers that SQLite rewrites after the commit's frame when a
// transaction overwrote frames of its own (their checksums change): the last of them is the
// commit's, written directly, and each one before it is written out by the read that comes next.
#include "store/wal_write_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int FRAME_HEADER_BYTES = 24;
constexpr sqlite3_int64 WAL_HEADER_BYTES = 32;
constexpr int MAX_PAGE_BYTES = 65536;

// A WAL file: this record, then the VFS below's own file.
struct buffered_file_t {
    sqlite3_file base;
    sqlite3_file* real;
    unsigned char* gathered;  // malloc'd on the first frame gathered
    int used;
    sqlite3_int64 start;        // the file offset of gathered[0]
    sqlite3_int64 page_offset;  // where the page of the header last gathered goes; -1: none
    int page_bytes;             // the size of the last page gathered (every page of a WAL has one)
};

struct registration_t {
    sqlite3_vfs vfs;
    sqlite3_vfs* below;
    char name[64];
};

constexpr int MAX_REGISTRATIONS = 4;
registration_t g_registrations[MAX_REGISTRATIONS];
int g_registered = 0;
sqlite3_io_methods g_methods[4];  // by the version of the methods below, 1 to 3

buffered_file_t* buffered(sqlite3_file* file) { return reinterpret_cast<buffered_file_t*>(file); }
sqlite3_file* real(sqlite3_file* file) { return buffered(file)->real; }

// Writes what is gathered. SQLite's error for the write when it fails; nothing is kept then,
// since the transaction that wrote it fails with it.
int write_gathered(buffered_file_t* file) {
    file->page_offset = -1;
    if (file->used == 0) return SQLITE_OK;
    const int used = file->used;
    file->used = 0;
    return file->real->pMethods->xWrite(file->real, file->gathered, used, file->start);
}

uint32_t big_endian_u32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// True for the header of a frame that does not end a commit: 24 bytes past the WAL's own
// header, with a database size field of zero.
bool is_gathered_header(const void* data, int amount, sqlite3_int64 offset) {
    return amount == FRAME_HEADER_BYTES && offset >= WAL_HEADER_BYTES &&
           big_endian_u32(static_cast<const unsigned char*>(data) + 4) == 0;
}

// Gathers such a header after what is gathered, which is written out first when the header does
// not continue it or leaves no room for its page. Without memory for the buffer, the header is
// written directly.
int gather_header(buffered_file_t* file, const void* data, sqlite3_int64 offset) {
    if (file->used > 0 &&
        (offset != file->start + file->used ||
         file->used + FRAME_HEADER_BYTES + file->page_bytes > WAL_WRITE_BUFFER_BYTES)) {
        const int rc = write_gathered(file);
        if (rc != SQLITE_OK) return rc;
    }
    if (file->gathered == nullptr)
        file->gathered = static_cast<unsigned char*>(std::malloc(WAL_WRITE_BUFFER_BYTES));
    if (file->gathered == nullptr)
        return file->real->pMethods->xWrite(file->real, data, FRAME_HEADER_BYTES, offset);
    if (file->used == 0) file->start = offset;
    std::memcpy(file->gathered + file->used, data, FRAME_HEADER_BYTES);
    file->used += FRAME_HEADER_BYTES;
    file->page_offset = offset + FRAME_HEADER_BYTES;
    return SQLITE_OK;
}

int buffered_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    buffered_file_t* f = buffered(file);
    if (is_gathered_header(data, amount, offset)) return gather_header(f, data, offset);
    if (f->page_offset == offset && amount <= f->page_bytes) {
        // The page of the header gathered last, for which that header left room.
        std::memcpy(f->gathered + f->used, data, static_cast<size_t>(amount));
        f->used += amount;
        f->page_bytes = amount;
        f->page_offset = -1;
        return SQLITE_OK;
    }
    const int rc = write_gathered(f);
    return rc != SQLITE_OK ? rc : f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int buffered_close(sqlite3_file* file) {
    buffered_file_t* f = buffered(file);
    const int written = write_gathered(f);
    std::free(f->gathered);
    f->gathered = nullptr;
    const int rc = f->real->pMethods->xClose(f->real);
    return written != SQLITE_OK ? written : rc;
}

// Every other call writes out what is gathered, then goes to the file below.
#define AFTER_WRITING(call)                                 \
    do {                                                    \
        const int written = write_gathered(buffered(file)); \
        if (written != SQLITE_OK) return written;           \
        return real(file)->pMethods->call;                  \
    } while (0)

int buffered_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    AFTER_WRITING(xRead(real(file), data, amount, offset));
}
int buffered_truncate(sqlite3_file* file, sqlite3_int64 size) {
    AFTER_WRITING(xTruncate(real(file), size));
}
int buffered_sync(sqlite3_file* file, int flags) { AFTER_WRITING(xSync(real(file), flags)); }
int buffered_size(sqlite3_file* file, sqlite3_int64* size) {
    AFTER_WRITING(xFileSize(real(file), size));
}
int buffered_lock(sqlite3_file* file, int level) { AFTER_WRITING(xLock(real(file), level)); }
int buffered_unlock(sqlite3_file* file, int level) { AFTER_WRITING(xUnlock(real(file), level)); }
int buffered_check_lock(sqlite3_file* file, int* out) {
    AFTER_WRITING(xCheckReservedLock(real(file), out));
}
int buffered_control(sqlite3_file* file, int op, void* arg) {
    AFTER_WRITING(xFileControl(real(file), op, arg));
}
int buffered_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    AFTER_WRITING(xShmMap(real(file), page, size, extend, out));
}
int buffered_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    AFTER_WRITING(xShmLock(real(file), offset, n, flags));
}
int buffered_shm_unmap(sqlite3_file* file, int remove) {
    AFTER_WRITING(xShmUnmap(real(file), remove));
}
int buffered_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    AFTER_WRITING(xFetch(real(file), offset, amount, out));
}
int buffered_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    AFTER_WRITING(xUnfetch(real(file), offset, page));
}
#undef AFTER_WRITING

int buffered_sector_size(sqlite3_file* file) {
    return real(file)->pMethods->xSectorSize(real(file));
}
int buffered_device(sqlite3_file* file) {
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
void buffered_shm_barrier(sqlite3_file* file) {
    write_gathered(buffered(file));
    real(file)->pMethods->xShmBarrier(real(file));
}

// The methods for a file below of this version: the calls it lacks stay null.
const sqlite3_io_methods* methods_of_version(int version) {
    sqlite3_io_methods* methods = &g_methods[version < 1 ? 0 : version > 3 ? 3 : version];
    if (methods->xClose != nullptr) return methods;
    *methods = sqlite3_io_methods{version,
                                  buffered_close,
                                  buffered_read,
                                  buffered_write,
                                  buffered_truncate,
                                  buffered_sync,
                                  buffered_size,
                                  buffered_lock,
                                  buffered_unlock,
                                  buffered_check_lock,
                                  buffered_control,
                                  buffered_sector_size,
                                  buffered_device,
                                  version >= 2 ? buffered_shm_map : nullptr,
                                  version >= 2 ? buffered_shm_lock : nullptr,
                                  version >= 2 ? buffered_shm_barrier : nullptr,
                                  version >= 2 ? buffered_shm_unmap : nullptr,
                                  version >= 3 ? buffered_fetch : nullptr,
                                  version >= 3 ? buffered_unfetch : nullptr};
    return methods;
}

// The VFS below's file goes after this record, aligned as any allocation is.
constexpr size_t REAL_FILE_OFFSET = (sizeof(buffered_file_t) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

int buffered_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    sqlite3_vfs* below = static_cast<registration_t*>(vfs->pAppData)->below;
    // Every file but the WAL is the VFS below's own, opened in place.
    if ((flags & SQLITE_OPEN_WAL) == 0) return below->xOpen(below, name, file, flags, out_flags);
    buffered_file_t* f = buffered(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + REAL_FILE_OFFSET);
    f->gathered = nullptr;
    f->used = 0;
    f->start = 0;
    f->page_offset = -1;
    f->page_bytes = MAX_PAGE_BYTES;
    const int rc = below->xOpen(below, name, f->real, flags, out_flags);
    if (f->real->pMethods != nullptr)
        f->base.pMethods = methods_of_version(f->real->pMethods->iVersion);
    return rc;
}

}  // namespace

int wal_write_buffer_register(const char* name, const char* below_name) {
    if (name == nullptr || std::strlen(name) >= sizeof g_registrations[0].name)
        return SQLITE_MISUSE;
    if (sqlite3_vfs_find(name) != nullptr) return SQLITE_OK;
    if (g_registered == MAX_REGISTRATIONS) return SQLITE_FULL;
    sqlite3_vfs* below = sqlite3_vfs_find(below_name);
    if (below == nullptr) return SQLITE_NOTFOUND;
    registration_t* r = &g_registrations[g_registered];
    std::strcpy(r->name, name);
    r->below = below;
    // The VFS below's other calls are taken as they are: they are handed this VFS, which the
    // default one (unix) ignores in every call but xOpen.
    r->vfs = *below;
    r->vfs.szOsFile = static_cast<int>(REAL_FILE_OFFSET) + below->szOsFile;
    r->vfs.zName = r->name;
    r->vfs.pAppData = r;
    r->vfs.xOpen = buffered_open;
    r->vfs.pNext = nullptr;
    const int rc = sqlite3_vfs_register(&r->vfs, 0);
    if (rc == SQLITE_OK) g_registered += 1;
    return rc;
}
