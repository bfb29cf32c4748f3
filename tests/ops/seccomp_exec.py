#!/usr/bin/env python3
"""Runs a program under the seccomp restrictions that a systemd unit file asks
for, the way systemd 252 builds them, for hosts where systemd is not PID 1.

Usage: seccomp_exec.py UNIT_FILE PROGRAM [ARG...]

From the unit it takes SystemCallFilter= (allow list, later "~" lines take
away, later plain lines add back; @default is always allowed),
SystemCallErrorNumber=, SystemCallArchitectures=native,
RestrictAddressFamilies= (an allow list for socket()) and
MemoryDenyWriteExecute=. Group names are expanded with
`systemd-analyze syscall-filter`, so the groups are the installed systemd's.
x86_64 only.
"""

import ctypes
import errno
import os
import re
import socket
import struct
import subprocess
import sys

AUDIT_ARCH_X86_64 = 0xC000003E
X32_SYSCALL_BIT = 0x40000000
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_KILL_PROCESS = 0x80000000
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000

# BPF opcodes
LD_W_ABS = 0x20
JEQ_K = 0x15
JSET_K = 0x45
AND_K = 0x54
RET_K = 0x06

OFF_NR, OFF_ARCH = 0, 4


def off_arg_low(n):
    return 16 + 8 * n


def syscall_numbers():
    table = {}
    with open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h") as f:
        for line in f:
            m = re.match(r"#define __NR_(\w+)\s+(\d+)", line)
            if m:
                table[m.group(1)] = int(m.group(2))
    return table


def parse_groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                         capture_output=True, text=True).stdout
    groups, current = {}, None
    for raw in out.splitlines():
        if not raw.strip() or raw.strip().startswith("#"):
            continue
        if not raw.startswith(" "):
            current = raw.strip()
            groups[current] = []
        elif current is not None:
            groups[current].append(raw.strip())
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    result = set()
    for name in names:
        if name.startswith("@"):
            if name in seen:
                continue
            seen.add(name)
            result |= expand(groups[name], groups, seen)
        else:
            result.add(name.split(":")[0])
    return result


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;[" or "=" not in line:
                continue
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def allowed_syscalls(filters, groups):
    allowed = None
    for value in filters:
        deny = value.startswith("~")
        names = set(expand(value.lstrip("~").split(), groups))
        if allowed is None:
            if deny:
                raise SystemExit("only an allow-list SystemCallFilter= is emulated")
            allowed = names | expand(["@default"], groups)
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


def build_program(unit):
    groups = parse_groups()
    numbers = syscall_numbers()
    filters = unit.get("SystemCallFilter", [])
    allowed = allowed_syscalls(filters, groups) if filters else None
    err_name = unit.get("SystemCallErrorNumber", [None])[-1]
    deny = (SECCOMP_RET_ERRNO | getattr(errno, err_name)) if err_name else SECCOMP_RET_KILL_PROCESS
    families = None
    if "RestrictAddressFamilies" in unit:
        families = {getattr(socket, name) for name in unit["RestrictAddressFamilies"][-1].split()}
    mdwe = unit.get("MemoryDenyWriteExecute", ["no"])[-1] in ("yes", "true", "1", "on")

    allow = SECCOMP_RET_ALLOW
    eperm = SECCOMP_RET_ERRNO | errno.EPERM
    prog = []

    def ins(code, k, jt=0, jf=0):
        prog.append((code, jt, jf, k))

    # Other ABIs are refused (SystemCallArchitectures=native).
    ins(LD_W_ABS, OFF_ARCH)
    ins(JEQ_K, AUDIT_ARCH_X86_64, 1, 0)
    ins(RET_K, deny)
    ins(LD_W_ABS, OFF_NR)
    ins(JSET_K, X32_SYSCALL_BIT, 0, 1)
    ins(RET_K, deny)

    def permitted(name):
        return allowed is None or name in allowed

    # Argument checks: a block is entered only for its system call and ends
    # in a return, so the accumulator still holds nr for the next test.
    if families is not None and permitted("socket"):
        # socket(family, ...): each allowed family jumps over the next
        # family's test to its own "allow"; anything else is EAFNOSUPPORT.
        ins(JEQ_K, numbers["socket"], 0, 2 * len(families) + 2)
        ins(LD_W_ABS, off_arg_low(0))
        for fam in sorted(families):
            ins(JEQ_K, fam, 0, 1)
            ins(RET_K, allow)
        ins(RET_K, SECCOMP_RET_ERRNO | errno.EAFNOSUPPORT)
    if mdwe:
        for name, mask, value in (("mmap", PROT_WRITE | PROT_EXEC, PROT_WRITE | PROT_EXEC),
                                  ("mprotect", PROT_EXEC, PROT_EXEC),
                                  ("pkey_mprotect", PROT_EXEC, PROT_EXEC),
                                  ("shmat", SHM_EXEC, SHM_EXEC)):
            if not permitted(name):
                continue
            # The protection or flags argument is the third for all four.
            ins(JEQ_K, numbers[name], 0, 5)
            ins(LD_W_ABS, off_arg_low(2))
            ins(AND_K, mask)
            ins(JEQ_K, value, 0, 1)
            ins(RET_K, eperm)
            ins(RET_K, allow)

    if allowed is None:
        ins(RET_K, allow)
    else:
        for name in sorted(allowed):
            if name in numbers:
                ins(JEQ_K, numbers[name], 0, 1)
                ins(RET_K, allow)
        ins(RET_K, deny)
    return prog


def install(prog):
    buf = b"".join(struct.pack("HBBI", *p) for p in prog)
    filt = ctypes.create_string_buffer(buf)

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(prog), ctypes.addressof(filt))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    if os.uname().machine != "x86_64":
        print("seccomp_exec: only x86_64 is emulated", file=sys.stderr)
        sys.exit(77)
    prog = build_program(unit_settings(sys.argv[1]))
    install(prog)
    os.execv(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
