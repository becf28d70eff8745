#!/bin/sh
# The strip CPack calls for the package: like Debian's own packaging, it also
# drops the compiler's .comment and the empty .note sections.
exec strip --remove-section=.comment --remove-section=.note "$@"
