#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kestrino::test {

// Sets and unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Sets (or, with nullptr, unsets) one variable for the life of the object.
    ScopedEnv(const std::string& name, const char* value) {
        if (value == nullptr)
            unset(name);
        else
            set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_.emplace(name, old ? std::optional<std::string>{old} : std::nullopt);
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestrino::test
