#pragma once
// Helpers for tests of the patch engine: a configuration container with
// language texts and a "config.ini", an engine context built from it the
// way the program builds one, and a reader of the UI signals it queued.
#include "config/ConfWriter.h"
#include "config/LibConfigStream.h"
#include "events/ThreadQueueList.h"
#include "events/UISignalEvent.h"
#include "patch/EngineContext.h"
#include "platform/Streams.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesktest {

// The status texts every engine test speaks.
inline const std::map<std::string, std::string> kTexts = {
    {"getting_info", "Getting info"},
    {"update_patcher", "Updating patcher"},
    {"update_client", "Updating client"},
    {"update_failed", "Update failed"},
    {"saving_res", "Saving resources"},
    {"getting_file", "Getting %s"},
    {"failed_to_get", "Failed to get %s"},
    {"failed_to_communicate", "Failed to communicate"},
    {"LangPatchingComplete", "Patching complete"},
};

inline std::string LanguageFile() {
    std::string s = "[Language]\n";
    for (const auto& [k, v] : kTexts)
        s += k + "='" + v + "'\n";
    return s;
}

// A loaded container holding the language map, the default language file
// and, when given, "config.ini".
struct TestContainer {
    vesk::TMemoryStream Data;
    vesk::TConfStream Conf;
    explicit TestContainer(const std::string& ConfigIni = "") {
        vesk::TConfWriter w;
        w.AddData("LanguageMap.ini", "[LangMap]\nlid1033='Default.ini'\n");
        w.AddData("Languages/Default.ini", LanguageFile());
        if (!ConfigIni.empty()) w.AddData("config.ini", ConfigIni);
        w.SaveToStream(Data);
        Data.SetPosition(0);
        Conf.Load(Data);
    }
};

// "config.ini" with the options a patching run reads.
inline std::string ConfigIni(const std::string& RootURL, const std::string& RemoteConfigFile,
                             const std::string& StatusFile, const std::string& Extra = "") {
    return "[Config:Main]\nRootURL='" + RootURL + "'\nRemoteConfigFile='" + RemoteConfigFile +
           "'\nStatusFile='" + StatusFile + "'\n" + Extra;
}

// An engine built through Create and InitConfig, without a delivery thread:
// the test reads the queued signals itself.
struct TestEngine {
    TestContainer Container;
    vesk::TEngineContext Ctx;
    bool Configured = false;
    TestEngine(const std::string& AppFolder, const std::string& ConfigText,
               vesk::TEngineHooks Hooks = NoDelivery())
        : Container(ConfigText), Ctx(&Container.Conf, std::move(Hooks), AppFolder) {
        vesk::TMemoryStream ini(ConfigText);
        Configured = Ctx.InitConfig(ini);
    }
    static vesk::TEngineHooks NoDelivery() {
        vesk::TEngineHooks h;
        h.StartEventThread = false;
        return h;
    }
};

struct Signal {
    std::string Name;
    vesk::TUIEventType Type;
    bool HasValue = false;
    std::string Text; // the payload as text (integers in decimal)
    bool operator==(const Signal&) const = default;
};

inline Signal Sig(std::string Name, vesk::TUIEventType Type) {
    return {std::move(Name), Type};
}
inline Signal Sig(std::string Name, vesk::TUIEventType Type, std::string Text) {
    return {std::move(Name), Type, true, std::move(Text)};
}

// Takes every queued signal off the queue, oldest first.
inline std::vector<Signal> TakeSignals(vesk::TThreadQueueList& Queue) {
    std::vector<Signal> out;
    while (auto item = Queue.Pop()) {
        auto* s = dynamic_cast<vesk::TUISignalEvent*>(item.get());
        if (!s) continue;
        Signal sig{s->EventName(), s->EventType()};
        if (s->Value()) {
            sig.HasValue = true;
            sig.Text = s->Value()->fType == vesk::vtInteger ? std::to_string(s->Value()->fInteger)
                                                            : s->Value()->GetAsString();
        }
        out.push_back(std::move(sig));
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const Signal& s) {
    os << s.Name << "/" << int(s.Type);
    if (s.HasValue) os << "='" << s.Text << "'";
    return os;
}

} // namespace vesktest
