"""The main job: show what the compiled module offers."""

import vostrel._vostrel as native


def main() -> None:
    for name in native.__all__:
        obj = getattr(native, name)
        if isinstance(obj, type):
            bases = ", ".join(b.__name__ for b in obj.__bases__)
            print(f"{name}({bases})")
        else:
            print(f"{name} = {obj!r}")


if __name__ == "__main__":
    main()
