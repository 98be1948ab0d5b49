#!/usr/bin/env python3
"""mkrar.py - write small RAR archives with STORED (uncompressed) entries, for tests.

Written from the public format descriptions: "RAR 5.0 archive format" (default
output) and "RAR version 3.x technical information" (-4: RAR 1.5-4.x layout,
method 0x30 "store").  Python 3 standard library only.

  mkrar.py [-4] [--host unix|win] [--mtime T] [--volume-size N] [--encrypt]
           [--encrypt-headers] [--corrupt NAME] OUT.rar SPEC...
           (--mtime: Unix time for SPEC entries, default 1700000000)
  mkrar.py [-4] ... OUT.rar --dir TREE        archive a folder tree (sorted)
  mkrar.py --dump ARCHIVE                     list blocks, check header CRCs

SPEC (the name is taken as raw UTF-8 bytes, so hostile names are possible):
  f:NAME=TEXT   file with literal TEXT        f:NAME=@PATH  file with PATH's bytes
  d:NAME        directory                     l:NAME=TARGET symbolic link
  h:NAME=TARGET hard link to an earlier entry (RAR 5 only)
--volume-size N (RAR 5 only) puts at most N data bytes in each volume and
writes OUT.part1.rar, OUT.part2.rar, ... (file data split across volumes; the
extension is kept: x.ovk gives x.part1.ovk, ...).
Hostile archives, for readers' tests:
  --encrypt          marks every file's data as encrypted (RAR 5: encryption
                     record; RAR 4: LHD_PASSWORD); the data stays plain
  --encrypt-headers  marks the archive's headers as encrypted (RAR 5: archive
                     encryption header; RAR 4: MHD_PASSWORD)
  --corrupt NAME     flips the first data byte of entry NAME after its CRC32
                     was computed
"""
import os, stat, struct, sys, time, zlib

S_FILE, S_DIR, S_LINK = 0o100644, 0o040755, 0o120777


class Options:
    encrypt = False
    encrypt_headers = False
    corrupt = None


OPT = Options()


def stored_data(e, data):
    """The bytes written for entry e: data, with its first byte flipped when e is to be corrupted."""
    if OPT.corrupt is not None and e.name == OPT.corrupt and data:
        return bytes([data[0] ^ 0xff]) + data[1:]
    return data


class Entry:
    def __init__(self, kind, name, data=b'', target='', mode=None, mtime=1700000000):
        self.kind, self.name, self.data, self.target = kind, name, data, target
        self.mode = mode if mode is not None else {'f': S_FILE, 'h': S_FILE, 'd': S_DIR, 'l': S_LINK}[kind]
        self.mtime = int(mtime)


def crc32(b, start=0):
    return zlib.crc32(b, start) & 0xffffffff


# ---------------------------------------------------------------- RAR 5.0
SIG5 = b'Rar!\x1a\x07\x01\x00'


def vint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7f, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def block5(htype, hflags, fields=b'', extra=b'', data_size=None):
    """Header CRC32 | Header size | type | flags | [extra size] | [data size] | fields | extra."""
    if extra:
        hflags |= 0x0001                       # extra area present
    if data_size is not None:
        hflags |= 0x0002                       # data area present
    body = vint(htype) + vint(hflags)
    if extra:
        body += vint(len(extra))
    if data_size is not None:
        body += vint(data_size)
    body += fields + extra
    head = vint(len(body)) + body              # CRC covers Header size .. end of extra area
    return struct.pack('<I', crc32(head)) + head


def file_block5(e, host, part=None, split_before=False, split_after=False):
    win = host == 'win'
    name = e.name.encode('utf-8', 'surrogateescape')
    fflags, extra, data = 0x0002, b'', b''     # 0x0002: mtime as uint32 Unix time
    if e.kind == 'd':
        fflags |= 0x0001                       # directory
        attr = 0x10 if win else e.mode
    else:
        attr = 0x20 if win else e.mode
        if e.kind in 'lh':                     # file system redirection record, type 0x05
            rtype = 1 if e.kind == 'l' else 4  # 1 Unix symlink, 4 hard link
            tgt = e.target.encode('utf-8', 'surrogateescape')
            rec = vint(0x05) + vint(rtype) + vint(0) + vint(len(tgt)) + tgt
            extra = vint(len(rec)) + rec
        else:
            data = e.data if part is None else part
            fflags |= 0x0004                   # data CRC32 present
            if OPT.encrypt:                    # file encryption record, type 0x01: version 0, flags 0,
                rec = vint(0x01) + vint(0) + vint(0) + bytes([15]) + bytes(16) + bytes(16)  # KDF count, salt, IV
                extra = vint(len(rec)) + rec
    size = len(e.data) if e.kind == 'f' else len(e.target.encode('utf-8', 'surrogateescape')) if e.kind == 'l' else 0
    fields = vint(fflags) + vint(size) + vint(attr)
    fields += struct.pack('<I', e.mtime & 0xffffffff)
    if fflags & 0x0004:                        # whole-file CRC, or this part's CRC if more parts follow
        fields += struct.pack('<I', crc32(data if split_after else e.data))
    fields += vint(0)                          # compression info: version 0, method 0 = store
    fields += vint(0 if win else 1)            # host OS: 0 Windows, 1 Unix
    fields += vint(len(name)) + name
    hflags = (0x0008 if split_before else 0) | (0x0010 if split_after else 0)
    return block5(2, hflags, fields, extra, len(data)) + stored_data(e, data)   # libarchive wants the data-size field even when 0


def crypt_header5():
    """Archive encryption header (type 4): version 0, flags 0, KDF count, salt. The rest is left plain."""
    return block5(4, 0, vint(0) + vint(0) + bytes([15]) + bytes(16)) if OPT.encrypt_headers else b''


def write_rar5(out, entries, host='unix', volume_size=None):
    if not volume_size:
        blob = SIG5 + crypt_header5() + block5(1, 0, vint(0))    # main header: archive flags 0
        blob += b''.join(file_block5(e, host) for e in entries)
        blob += block5(5, 0, vint(0))          # end of archive, flags 0
        open(out, 'wb').write(blob)
        return [out]
    vols, room = [[]], volume_size             # plan: per volume, (entry, part, before, after)
    for e in entries:
        data, before = e.data if e.kind == 'f' else None, False
        while data is not None and len(data) > room:
            if room > 0:
                vols[-1].append((e, data[:room], before, True))
                data, before = data[room:], True
            vols.append([]); room = volume_size
        vols[-1].append((e, data, before, False)); room -= len(data or b'')
    stem, ext = os.path.splitext(out)
    width, names = len(str(len(vols))), []
    for i, items in enumerate(vols):
        aflags = 0x0001 | (0x0002 if i else 0)  # volume; volume-number field present after the first
        blob = SIG5 + crypt_header5() + block5(1, 0, vint(aflags) + (vint(i) if i else b''))
        for e, part, before, after in items:
            blob += file_block5(e, host, part, before, after)
        blob += block5(5, 0, vint(1 if i + 1 < len(vols) else 0))  # 1: not the last volume
        names.append('%s.part%0*d%s' % (stem, width, i + 1, ext or '.rar'))
        open(names[-1], 'wb').write(blob)
    return names


# ---------------------------------------------------------------- RAR 1.5-4.x
SIG4 = b'Rar!\x1a\x07\x00'                     # also a valid marker block (CRC 0x6152, type 0x72)


def block4(htype, flags, body=b''):
    head = struct.pack('<BHH', htype, flags, 7 + len(body)) + body
    return struct.pack('<H', crc32(head) & 0xffff) + head   # low 16 bits of CRC32 from HEAD_TYPE on


def dos_time(t):
    tm = time.gmtime(max(t, 315532800))
    return ((tm.tm_year - 1980) << 25 | tm.tm_mon << 21 | tm.tm_mday << 16 |
            tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec // 2)


def write_rar4(out, entries, host='unix'):
    win = host == 'win'
    aflags = 0x0080 if OPT.encrypt_headers else 0  # MHD_PASSWORD: block headers are encrypted
    blob = SIG4 + block4(0x73, aflags, b'\0' * 6)  # archive header: RESERVED1 (2), RESERVED2 (4)
    for e in entries:
        if e.kind == 'h':
            raise SystemExit('hard links need RAR 5')
        name = e.name.replace('/', '\\').encode('utf-8', 'surrogateescape')  # RAR 4 separator is '\\'
        flags = 0x8000                         # PACK_SIZE acts as ADD_SIZE (long block)
        if e.kind == 'd':
            flags |= 0x00e0                    # dictionary bits 111: directory
        if any(c > 0x7f for c in name):
            flags |= 0x0200                    # LHD_UNICODE; name without a zero byte = UTF-8
        if OPT.encrypt and e.kind == 'f':
            flags |= 0x0004                    # LHD_PASSWORD
        data = e.target.encode('utf-8', 'surrogateescape') if e.kind == 'l' else e.data
        attr = (0x10 if e.kind == 'd' else 0x20) if win else e.mode
        body = struct.pack('<IIBIIBBHI', len(data), len(data), 2 if win else 3, crc32(data),
                           dos_time(e.mtime), 20, 0x30, len(name), attr) + name
        blob += block4(0x74, flags, body) + stored_data(e, data)
    blob += block4(0x7b, 0x4000)               # end of archive
    open(out, 'wb').write(blob)
    return [out]


# ---------------------------------------------------------------- dump (checks header CRCs)
def rvint(b, i):
    n = s = 0
    while True:
        n |= (b[i] & 0x7f) << s; s += 7; i += 1
        if not b[i - 1] & 0x80:
            return n, i


def dump(path):
    b = open(path, 'rb').read()
    if b.startswith(SIG5):
        i = 8
        while i < len(b):
            crc, = struct.unpack_from('<I', b, i)
            size, j = rvint(b, i + 4)
            ok = crc == crc32(b[i + 4:j + size])
            htype, k = rvint(b, j); hflags, k = rvint(b, k)
            esize = dsize = 0
            if hflags & 1: esize, k = rvint(b, k)
            if hflags & 2: dsize, k = rvint(b, k)
            info = ''
            if htype in (2, 3):
                ff, k = rvint(b, k); us, k = rvint(b, k); at, k = rvint(b, k)
                if ff & 2: k += 4
                if ff & 4: k += 4
                ci, k = rvint(b, k); ho, k = rvint(b, k); nl, k = rvint(b, k)
                info = 'fflags=%#x unp=%d attr=%#o comp=%#x host=%d name=%r' % (
                    ff, us, at, ci, ho, b[k:k + nl].decode('utf-8', 'replace'))
            if htype in (1, 5): info = ('archive_flags=%d' if htype == 1 else 'end_flags=%d') % rvint(b, k)[0]
            print('@%d type=%d hflags=%#x hsize=%d extra=%d data=%d crc_ok=%s %s' % (
                i, htype, hflags, size, esize, dsize, ok, info))
            if esize: print('   extra:', b[j + size - esize:j + size].hex())
            i = j + size + dsize
            if htype == 5: break
    elif b.startswith(SIG4):
        i = 7
        while i + 7 <= len(b):
            crc, htype, flags, size = struct.unpack_from('<HBHH', b, i)
            add = struct.unpack_from('<I', b, i + 7)[0] if flags & 0x8000 else 0
            ok = crc == crc32(b[i + 2:i + size]) & 0xffff
            info = ''
            if htype == 0x74:
                f = struct.unpack_from('<IIBIIBBHI', b, i + 7)
                info = 'unp=%d host=%d ver=%d method=%#x attr=%#o name=%r' % (
                    f[1], f[2], f[5], f[6], f[8], b[i + 32:i + 32 + f[7]])
            print('@%d type=%#x flags=%#x size=%d add=%d crc_ok=%s %s' % (i, htype, flags, size, add, ok, info))
            i += size + add
    else:
        print('not a RAR archive')


def tree_entries(top, mtime=None):
    out = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for n in sorted(dirs) + sorted(files):
            p = os.path.join(root, n); st = os.lstat(p)
            rel = os.path.relpath(p, top).replace(os.sep, '/')
            t = st.st_mtime if mtime is None else mtime
            if stat.S_ISLNK(st.st_mode):
                out.append(Entry('l', rel, target=os.readlink(p), mtime=t))
            elif stat.S_ISDIR(st.st_mode):
                out.append(Entry('d', rel, mode=st.st_mode, mtime=t))
            else:
                out.append(Entry('f', rel, open(p, 'rb').read(), mode=st.st_mode, mtime=t))
    return out


def main(argv):
    fmt, host, mtime, vol, tree, args = 5, 'unix', 1700000000, None, None, []
    it = iter(argv)
    for a in it:
        if a == '-4': fmt = 4
        elif a == '--host': host = next(it)
        elif a == '--mtime': mtime = int(next(it))
        elif a == '--volume-size': vol = int(next(it))
        elif a == '--dir': tree = next(it)
        elif a == '--encrypt': OPT.encrypt = True
        elif a == '--encrypt-headers': OPT.encrypt_headers = True
        elif a == '--corrupt': OPT.corrupt = next(it)
        elif a == '--dump': return dump(next(it))
        else: args.append(a)
    if not args:
        raise SystemExit(__doc__)
    out, entries = args[0], tree_entries(tree) if tree else []
    for spec in args[1:]:
        kind, _, rest = spec.partition(':')
        name, _, val = rest.partition('=')
        if kind == 'f':
            data = open(val[1:], 'rb').read() if val.startswith('@') else val.encode()
            entries.append(Entry('f', name, data, mtime=mtime))
        elif kind == 'd':
            entries.append(Entry('d', name, mtime=mtime))
        elif kind in 'lh' and kind:
            entries.append(Entry(kind, name, target=val, mtime=mtime))
        else:
            raise SystemExit('bad SPEC: %r' % spec)
    names = write_rar4(out, entries, host) if fmt == 4 else write_rar5(out, entries, host, vol)
    print('\n'.join(names))


if __name__ == '__main__':
    main(sys.argv[1:])
