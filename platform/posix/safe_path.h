// Whether a folder's path, from the root down, is out of every other user's reach on POSIX.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform::posix {

// Walks `path` (absolute) from "/" level by level, each opened without following a link, and
// tells whether no user but root and `uid` can change where it leads: every level a real folder
// owned by root or `uid` that neither group nor others may write, except a sticky folder (such as
// /tmp) above a level of ours. With `missingIsOurs`, levels that do not exist yet are taken as
// made by us later (the last one that exists must then be safe to make them in); with
// `sharedLast`, the folder itself may be such a sticky folder (one we only make our own folder
// in). A ".." component is refused.
bool pathIsOurs(const std::string& path, uid_t uid, bool missingIsOurs, bool sharedLast = false);

} // namespace platform::posix
