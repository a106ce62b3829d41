"""Reads `pip freeze --all` on stdin and fails naming each package that the constraints file
(argv[1]) does not pin at that version with a SHA-256 hash. setuptools and wheel, which
python3 -m venv puts into a new environment and no install of ours touches, are left out."""
import re
import sys


def normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def main() -> None:
    text = open(sys.argv[1], encoding="utf-8").read()
    pinned = {
        normalized(name): version
        for name, version in re.findall(
            r"^([A-Za-z0-9._-]+)==(\S+) \\\n\s+--hash=sha256:[0-9a-f]{64}", text, re.M
        )
    }
    loose = []
    for line in sys.stdin:
        line = line.strip()
        if not line or "==" not in line:
            continue
        name, version = line.split("==", 1)
        if normalized(name) in ("setuptools", "wheel"):
            continue
        if pinned.get(normalized(name)) != version:
            loose.append(line)
    if loose:
        sys.exit("not pinned with a hash: " + ", ".join(loose))


if __name__ == "__main__":
    main()
