#include "gui/gui_definitions.h"

#include <algorithm>

#include "gui/movie_definition.h"
#include "render/device/render_device_holder.h"
#include "render/font_maker_font.h"
#include "render/general_image_parser.h"
#include "scene/texture.h"
#include "utility/problem_list.h"
#include "utility/singleton.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

using tvx::script::idstring;

namespace {

// Has the XML reader throw its parse errors while a file is read, so that
// the problem reported names the file and line, and puts the switch back
// when the load ends, also when an error leaves it.
class GuiDefinitionsThrowFlagScope
{
  public:
    GuiDefinitionsThrowFlagScope() : saved_(tvx::XMLDocument::throw_errors)
    {
        tvx::XMLDocument::throw_errors = true;
    }
    ~GuiDefinitionsThrowFlagScope() { tvx::XMLDocument::throw_errors = saved_; }
    GuiDefinitionsThrowFlagScope(const GuiDefinitionsThrowFlagScope&) = delete;
    GuiDefinitionsThrowFlagScope& operator=(const GuiDefinitionsThrowFlagScope&) = delete;

  private:
    bool saved_;
};

const idstring gui_definitions_root_name("gui");
const idstring gui_definitions_movie_name("movie");

} // namespace

void CacheDelete<tvx::Font>::operator()(tvx::Font* font) const
{
    delete font;
}

tvx::Font* FontCache::create(idstring name)
{
    if (maker_)
        return maker_(name);
    return new tvx::FontMakerFont(files_, fonts_folder_ + name.str());
}

GuiDefinitionDatabase& GuiDefinitionDatabase::instance()
{
    // Never destroyed: movies built from its definitions may outlive static
    // destruction order.
    static GuiDefinitionDatabase* const database = new GuiDefinitionDatabase();
    return *database;
}

GuiDefinitionDatabase& GuiDefinitionDatabase::given_or_process(GuiDefinitionDatabase* given)
{
    return given != nullptr ? *given : instance();
}

GuiDefinitionDatabase::GuiDefinitionDatabase() = default;

GuiDefinitionDatabase::~GuiDefinitionDatabase()
{
    clear();
}

idstring GuiDefinitionDatabase::normalized_name(idstring name)
{
    return idstring(normalize_path(name.str(), false, false));
}

void GuiDefinitionDatabase::load_folder(tvx::VirtualFileSystem* files, const std::string& path)
{
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0) {
        load_file(path);
        return;
    }
    if (files == nullptr)
        return;
    const std::string folder = normalize_path(path, true, true);
    std::vector<std::string> names;
    files->list(names, path, "*.xml", false);
    // Name order, each name once: which of two movies of one name survives
    // must not depend on how a file system happens to list its entries.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names)
        load_file(folder + name);
}

void GuiDefinitionDatabase::load_file(const std::string& path)
{
    GuiDefinitionsThrowFlagScope flag_scope;
    auto document = std::make_unique<tvx::XMLDocument>();
    // A file that cannot be read or parsed is skipped, and standard error
    // says why.
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists() && !tvx::VirtualFileSystem::file_exists(path)) {
        tvx::report_problem(path + ": no such GUI definition file; no movies were read from it");
        return;
    }
    tvx::ProblemList problems;
    if (!tvx::load_xml_noting_problems(*document, path, problems))
        return;
    if (document->node_type() == tvx::XMLNode::element && document->name() == gui_definitions_root_name)
        load_movies(*document);
    else
        tvx::report_problem(path + ": the root element is not gui; no movies were read from it");
}

void GuiDefinitionDatabase::load_movies(const tvx::XMLNode& root)
{
    for (tvx::XMLNode* child : root.children_of(tvx::XMLNode::elements))
        add_movie(*child);
}

void GuiDefinitionDatabase::add_movie(const tvx::XMLNode& element)
{
    if (element.name() != gui_definitions_movie_name)
        return;
    auto definition = std::make_unique<gui::MovieDefinition>(this);
    definition->parse(element);
    const idstring name = definition->name();
    movies_[name] = std::move(definition);
}

gui::MovieDefinition* GuiDefinitionDatabase::find_movie(idstring name) const
{
    const auto found = movies_.find(name);
    return found == movies_.end() ? nullptr : found->second.get();
}

tvx::SimpleTexture* GuiDefinitionDatabase::get_texture(idstring path)
{
    auto found = textures_.find(path);
    if (found != textures_.end())
        return found->second.get();
    const idstring key = normalized_name(path);
    found = textures_.find(key);
    if (found != textures_.end())
        return found->second.get();

    auto parser = std::make_unique<tvx::GeneralImageParser>(key.str());
    auto texture = std::make_unique<tvx::SimpleTexture>(parser.get());
    tvx::render_device_upload_texture(texture.get());
    tvx::SimpleTexture* const answer = texture.get();
    textures_.emplace(key, std::move(texture));
    image_parsers_.push_back(std::move(parser));
    return answer;
}

bool GuiDefinitionDatabase::has_texture(idstring path) const
{
    return textures_.count(path) != 0 || textures_.count(normalized_name(path)) != 0;
}

tvx::Font* GuiDefinitionDatabase::get_font(idstring name)
{
    auto found = fonts_.find(name);
    if (found != fonts_.end())
        return found->second;
    const idstring key = normalized_name(name);
    found = fonts_.find(key);
    if (found != fonts_.end())
        return found->second;
    tvx::Font* const font = font_cache_.get(key);
    fonts_.emplace(key, font);
    return font;
}

bool GuiDefinitionDatabase::has_font(idstring name) const
{
    return fonts_.count(name) != 0 || fonts_.count(normalized_name(name)) != 0;
}

void GuiDefinitionDatabase::clear()
{
    for (auto& entry : textures_)
        tvx::render_device_release_texture(entry.second.get());
    textures_.clear();
    image_parsers_.clear();
    // Key order: with the cache keeping one idle font, the font of the
    // largest key is the one kept.
    std::map<idstring, tvx::Font*, KeyOrder> fonts;
    fonts.swap(fonts_);
    for (auto& entry : fonts)
        font_cache_.release(entry.first);
    ++generation_;
}
