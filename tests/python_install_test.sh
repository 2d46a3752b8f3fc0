#!/bin/sh
# The Python binding as a user installs it: `pip install ./python` into a
# fresh virtual environment (Debian's numpy through --system-site-packages,
# Debian's setuptools through --no-build-isolation, nothing downloaded), then
# imported from outside the checkout, run on a clip, and type-checked with
# Debian's mypy over the example host.
set -eu
library=$1 source=$2 clip=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only this machine's pip settings would name an index or a wheel folder.
for v in $(env | sed -n 's/^\(PIP_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
/usr/bin/python3 -m venv --system-site-packages "$work/env"
# setuptools builds in the folder it is given: a copy, so the checkout stays clean.
cp -r "$source/python" "$work/python"
"$work/env/bin/pip" install --no-index --no-build-isolation "$work/python" >"$work/pip.log" 2>&1 || {
  cat "$work/pip.log"; exit 1; }
test -f "$work/env/lib/python3"*/site-packages/vedrano/py.typed

cd "$work"
# The library as an installed one is found: by the loader's search.
export LD_LIBRARY_PATH="$(dirname "$library")"
unset VEDRANO_LIBRARY PYTHONPATH
"$work/env/bin/python" - "$clip" "$work/env" <<'PY'
import importlib.metadata
import sys

import numpy as np
import vedrano

clip, env = sys.argv[1], sys.argv[2]
assert vedrano.__file__.startswith(env), vedrano.__file__
assert importlib.metadata.version("vedrano") == vedrano.version()
moved = 0
with vedrano.open(clip) as cam:
    cam.set_grid(8, 6, delta=30, threshold=0.05)
    for _ in range(40):
        cells = cam.process()
        assert cells.shape == (6, 8) and cells.dtype == np.int32
        assert set(np.unique(cells)) <= {-1, 1}
        moved += int((cells == 1).sum())
    ref = cam.reference
    assert ref.shape[2] == 3 and ref.dtype == np.uint8 and ref.base is not None
assert moved > 0, "no cell was active in 40 frames of people walking"
print("installed binding read", moved, "active cells")
PY

# The hints are read from the installed package (py.typed): the example is
# clean under --strict, and a wrong call is caught.
mypy --strict --no-incremental --python-executable "$work/env/bin/python" \
  "$source/examples/host.py"
cat >"$work/wrong.py" <<'PY'
import vedrano

with vedrano.open("clip.avi") as cam:
    cam.set_grid("8", 6)
PY
if out=$(mypy --strict --no-incremental --python-executable "$work/env/bin/python" "$work/wrong.py"); then
  echo "mypy found nothing wrong in wrong.py"; exit 1
fi
echo "$out" | grep -q 'arg-type' || { echo "$out"; exit 1; }
echo "pip installed the binding offline; it read the clip and type-checks"
