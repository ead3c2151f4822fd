"""Import quellon and show what the native module offers."""

import quellon
import quellon._native as native

print(native.__doc__)
names = list(getattr(native, "__all__", []))
print(f"{len(names)} public names:", ", ".join(names) if names else "(none yet)")
