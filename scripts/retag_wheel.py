"""Makes the wheel of another interpreter from a wheel built here.

    python retag_wheel.py WHEEL MODULE OUT_DIR

WHEEL is a wheel of this project built by pip for an interpreter that runs
here; MODULE is the extension module built for one that cannot (another
version or architecture) from the same source, named with that interpreter's
suffix (_velk_core.cpython-314-x86_64-linux-gnu.so). The new wheel holds
WHEEL's files with MODULE in place of its module, the tag read off MODULE's
name, and a RECORD of its own; its path is printed.
"""

import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path

MODULE_NAME = re.compile(r"^_velk_core\.cpython-(\d+)-([a-z0-9_]+)-linux-gnu\.so$")


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    wheel, module, out_dir = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    matched = MODULE_NAME.match(module.name)
    if not matched:
        print(f"not a module name with an interpreter suffix: {module.name}", file=sys.stderr)
        return 2
    version, arch = matched.groups()
    python_tag = f"cp{version}"
    platform_tag = f"linux_{arch}"
    tag = f"{python_tag}-{python_tag}-{platform_tag}"
    # name-version-python-abi-platform.whl
    name, project_version = wheel.name.split("-")[:2]
    target = out_dir / f"{name}-{project_version}-{tag}.whl"

    entries: list[tuple[str, bytes]] = []
    record_name = None
    with zipfile.ZipFile(wheel) as source:
        for info in source.infolist():
            data = source.read(info)
            if MODULE_NAME.match(info.filename):
                entries.append((module.name, module.read_bytes()))
            elif info.filename.endswith(".dist-info/RECORD"):
                record_name = info.filename
            elif info.filename.endswith(".dist-info/WHEEL"):
                lines = [line for line in data.decode().splitlines() if not line.startswith("Tag:")]
                lines.append(f"Tag: {tag}")
                entries.append((info.filename, ("\n".join(lines) + "\n").encode()))
            else:
                entries.append((info.filename, data))
    if record_name is None or not any(n == module.name for n, _ in entries):
        print(f"{wheel} holds no RECORD or no extension module", file=sys.stderr)
        return 1
    record = "\n".join([record_line(n, d) for n, d in entries] + [f"{record_name},,"]) + "\n"
    entries.append((record_name, record.encode()))

    out_dir.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_DEFLATED) as out:
        for filename, data in entries:
            info = zipfile.ZipInfo(filename, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if filename.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(info, data)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
