/*
 * Writes a gzip-compressed tar through libarchive, whose output callback appends each block to a
 * string in memory. Entries are stored in the order given and their paths are not checked, so a
 * test can build names such as ../escape.
 */
#include "tor/test_archive.h"

#include <archive.h>
#include <archive_entry.h>

namespace qeln::desktop::test {
namespace {

// Reports the whole length as written; libarchive would take a smaller count for a partial write.
la_ssize_t append(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 means no padding after the compressed data.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.body.c_str());
        break;
      // A regular entry with a link target and no size; body names the target and is not stored as
      // data.
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.body.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::file) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the archive through append, so out is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace qeln::desktop::test
