#pragma once
// The skin commands' usage texts, shared by vesk-tool (which lists them and
// hands the commands over) and vesk-tool-skin (which runs them with Qt).
namespace vesktool {

// The program beside vesk-tool that draws skins; only the skin commands
// load Qt, so every other command starts as fast as before.
inline constexpr const char* kSkinHelper = "vesk-tool-skin";

inline constexpr const char* kSkinRenderUsage =
    "usage: vesk-tool skin render (--container FILE | --conf FILE) -o SHOT.png\n"
    "                             [--state idle|patching|complete|failed] [--progress N]\n"
    "\n"
    "Builds the window's background and controls from the configuration offscreen,\n"
    "as a player would see them, and writes a screenshot (PNG). No patch server is\n"
    "needed: the state is shown by handing the controls the signals of a run\n"
    "(patching: a download status and the progress; complete and failed: the end\n"
    "of a run, with the button states that follow). --progress N sets the percent\n"
    "the progress bars show (default: none when idle or failed, 50 while patching,\n"
    "100 when complete). A notice box shows its page when the address answers\n"
    "within 5 seconds; otherwise a placeholder marks its place, with the address\n"
    "and the reason. A bitmap background's see-through colour is transparent in\n"
    "the screenshot.\n"
    "--container FILE  a configuration container, or a patcher carrying one\n"
    "--conf FILE       a config.ini; pictures are read from its folder\n"
    "Prints the screenshot's size and each notice box's state; pictures the\n"
    "controls could not load are named on standard error.";

inline constexpr const char* kSkinCheckUsage =
    "usage: vesk-tool skin check (--container FILE | --conf FILE)\n"
    "\n"
    "Lists every control the configuration builds, one line each in the order of\n"
    "the sections (\"Button START at 420,280, hook Start\", ...), followed by its\n"
    "pictures with their sizes (\"  Default 'images/start.png' 96x32\"), then one\n"
    "line per problem: \"missing: picture ...\" for pictures the container lacks,\n"
    "\"unreadable: ...\" for pictures that do not decode or have an extension the\n"
    "control does not show, \"missing: font ...\" for label fonts not installed\n"
    "here, and \"warning: ...\" lines. Exits 1 when anything is missing or\n"
    "unreadable.";

} // namespace vesktool
