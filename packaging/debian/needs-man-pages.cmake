# Run by cpack before packaging when the build made no man pages: Debian packages carry one for
# every program.
message(FATAL_ERROR "the packages need man pages, which help2man makes at build time: "
                    "apt-get install help2man, then configure and build again")
