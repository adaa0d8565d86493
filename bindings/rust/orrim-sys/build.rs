//! Finds the three orrim libraries for the linker: in `ORRIM_LIBRARY_DIR`
//! when it is set, else where `pkg-config` says they are installed, else
//! by name alone on the linker's own search path.

use std::env;
use std::process::Command;

/// The libraries this crate declares, in link order.
const LIBRARIES: [&str; 3] = ["orrim_connections", "orrim_messages", "orrim"];

/// The pkg-config packages that install them.
const PACKAGES: [&str; 3] = ["orrim", "orrim-messages", "orrim-connections"];

fn main() {
    println!("cargo::rerun-if-changed=build.rs");
    for variable in ["ORRIM_LIBRARY_DIR", "PKG_CONFIG", "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR"] {
        println!("cargo::rerun-if-env-changed={variable}");
    }

    let mut libraries: Vec<String> = Vec::new();
    match env::var("ORRIM_LIBRARY_DIR") {
        Ok(directory) if !directory.is_empty() => {
            println!("cargo::rustc-link-search=native={directory}");
        }
        _ => {
            for flag in pkg_config_libs().unwrap_or_default().split_whitespace() {
                if let Some(directory) = flag.strip_prefix("-L") {
                    println!("cargo::rustc-link-search=native={directory}");
                } else if let Some(library) = flag.strip_prefix("-l") {
                    libraries.push(library.to_owned());
                }
            }
        }
    }
    for library in LIBRARIES {
        if !libraries.iter().any(|known| known == library) {
            libraries.push(library.to_owned());
        }
    }
    for library in libraries {
        println!("cargo::rustc-link-lib=dylib={library}");
    }
}

/// The output of `pkg-config --libs` for the three packages, or None when
/// pkg-config is missing or does not know them.
fn pkg_config_libs() -> Option<String> {
    let program = env::var_os("PKG_CONFIG").unwrap_or_else(|| "pkg-config".into());
    let output = Command::new(program).arg("--libs").args(PACKAGES).output().ok()?;
    output.status.success().then(|| String::from_utf8_lossy(&output.stdout).into_owned())
}
