#pragma once

// What the writer's temporaries and the scratch file's short-lived names share: each is a
// random name created exclusively (O_EXCL), and a name found taken is replaced by a fresh one
// this many times before the create gives up with EEXIST. With 64 random bits a name, a second
// collision means something other than chance holds the directory's names.
inline constexpr int fresh_name_attempts = 100;
