#!/usr/bin/env bash
# The README's lists of what the scripts install ("What the commands install
# and change") name exactly the packages tools/install-deps.sh installs: the
# demo's list, and the test command's list beyond it.
#
#   check-readme-installs.sh README INSTALL-DEPS
set -euo pipefail
python3 - "$1" "$2" <<'PY'
import re
import sys

readme, script = (open(path).read() for path in sys.argv[1:3])

# The script: "packages=(...)" for the demo, "packages+=(" ... ")" beyond it.
demo = re.search(r"^packages=\(([^)]*)\)", script, re.M)
more = re.search(r"^  packages\+=\(\n(.*?)^  \)", script, re.M | re.S)
if not demo or not more:
    sys.exit("check-readme-installs: no package lists found in " + sys.argv[2])
script_demo = demo.group(1).split()
script_more = [w for line in more.group(1).splitlines() for w in line.split("#")[0].split()]

# The README: the first backticked list after each bullet's colon.
def listed(lead):
    at = readme.find(lead)
    if at < 0:
        sys.exit("check-readme-installs: the README has no line " + repr(lead))
    words = re.search(r"`([^`]*)`", readme[at + len(lead):], re.S)
    return words.group(1).split()

readme_demo = listed("- `tools/demo.sh` (`install-deps.sh demo`):")
readme_more = listed("- `tools/test-all.sh`: the same and")

bad = False
for name, ours, theirs in (("demo", readme_demo, script_demo), ("test command", readme_more, script_more)):
    if sorted(ours) != sorted(theirs):
        bad = True
        print(f"README's {name} list differs from tools/install-deps.sh:")
        print("  only in the README: " + " ".join(sorted(set(ours) - set(theirs))))
        print("  only in the script: " + " ".join(sorted(set(theirs) - set(ours))))
sys.exit(1 if bad else 0)
PY
