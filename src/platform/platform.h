#pragma once

class ControllerLink;
class Prompts;
class SettingsStore;
class CommandStarter;

// The outside effects a window needs, passed in so that tests can fake them.
struct Platform {
    ControllerLink &link;
    Prompts &prompts;
    SettingsStore &store;
    CommandStarter &starter;
};
