"""Loading the three libraries, and the table of what is declared from each.

The libraries are found through the environment variable
``ORRIM_LIBRARY_DIR`` (a directory that holds all three ``.so.1`` files)
when it is set, else through the dynamic loader's usual search
(``LD_LIBRARY_PATH``, the loader cache, the system's library directories),
by their run-time names ``liborrim.so.1``, ``liborrim_messages.so.1`` and
``liborrim_connections.so.1``: an installation with only the run-time
files is enough.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any

#: The environment variable naming the directory that holds the libraries.
LIBRARY_DIR_VARIABLE = "ORRIM_LIBRARY_DIR"

CORE_LIBRARY = "liborrim.so.1"
MESSAGES_LIBRARY = "liborrim_messages.so.1"
CONNECTIONS_LIBRARY = "liborrim_connections.so.1"


def load_library(file_name: str) -> ctypes.CDLL:
    """Loads one of the libraries by its run-time name (``liborrim.so.1``, ...).

    From ``$ORRIM_LIBRARY_DIR`` when that is set, else through the loader's
    search path. Raises :class:`OSError` naming both ways when it fails.
    """
    directory = os.environ.get(LIBRARY_DIR_VARIABLE)
    path = os.path.join(directory, file_name) if directory else file_name
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        where = f"{LIBRARY_DIR_VARIABLE}={directory}" if directory else "the loader's search path"
        raise OSError(
            f"cannot load {file_name} from {where}: {error}; install the orrim libraries "
            f"or set {LIBRARY_DIR_VARIABLE} to the directory that holds them"
        ) from error


# The core first: the other two need it, and find it loaded by its soname.
core = load_library(CORE_LIBRARY)
messages = load_library(MESSAGES_LIBRARY)
connections = load_library(CONNECTIONS_LIBRARY)

#: Every declared function by its C name, with the file name of the library
#: that exports it.
DECLARATIONS: dict[str, str] = {}

#: Every declared function (the ctypes function object) by its C name; the
#: package :mod:`orrim._native` makes them its attributes.
FUNCTIONS: dict[str, Any] = {}

_library_names = {
    id(core): CORE_LIBRARY,
    id(messages): MESSAGES_LIBRARY,
    id(connections): CONNECTIONS_LIBRARY,
}


def declare(library: ctypes.CDLL, name: str, restype: Any, *argtypes: Any) -> None:
    """Gives the function ``name`` of ``library`` its result and argument
    types, and enters it in :data:`FUNCTIONS` and :data:`DECLARATIONS`."""
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    FUNCTIONS[name] = function
    DECLARATIONS[name] = _library_names[id(library)]
