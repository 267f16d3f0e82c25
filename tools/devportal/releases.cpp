/*
 * Builds a fixed list of release notes whose dates are counted from a given moment, and turns it
 * into the launcher's JSON. The list from releases goes to launcher_document, which keeps its
 * order and leaves out absent members. spanish_date reads back the date form that iso_date writes,
 * for display. Nothing here keeps state, so the same moment gives the same list.
 */
#include "releases.hpp"

#include <array>
#include <cstdio>

namespace kestrune::devportal {

namespace {

using namespace std::chrono;

// The maker publishes in Argentina's time (UTC-3, no daylight saving).
constexpr hours kPortalOffset{-3};

// Zero padding keeps the width fixed, which is the form spanish_date scans.
std::string iso_date(sys_days day) {
    year_month_day date{day};
    char text[16];
    // year, month and day are class types, so they need explicit casts before they can pass
    // through printf's variable arguments.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

}  // namespace

std::vector<Release> releases(system_clock::time_point now) {
    // The offset is applied before rounding down to a day, so the date changes at midnight in
    // Argentina: 01:30 UTC on March 10 is 22:30 on March 9 there, and today is March 9.
    const sys_days today = floor<days>(now + kPortalOffset);
    // Counting in days leaves month lengths to the calendar: 15 days before 2025-03-14 is
    // 2025-02-27.
    auto before = [&](int n) { return iso_date(today - days{n}); };

    std::vector<Release> list;
    // The scheduled entry has programada and no fecha; the published ones below are the reverse.
    // The offset written in the text must agree with kPortalOffset.
    list.push_back({"2.14.0",
                    iso_date(today + days{4}) + "T18:00:00-03:00",
                    std::nullopt,
                    "Temporada de las Mareas Rojas",
                    {"Nueva región: el Archipiélago de Ceniza", "Jefes de mundo cada dos horas",
                     "Clasificación de temporada con recompensas"}});
    // Nothing sorts the list, so the day counts must grow from here down to keep the newest first.
    list.push_back({"2.13.2",
                    std::nullopt,
                    before(6),
                    "Correcciones en el comercio entre jugadores",
                    {"Ya no se pierden objetos al cancelar un intercambio",
                     "El mercado recuerda tus últimos filtros"}});
    list.push_back(
        {"2.13.1",
         std::nullopt,
         before(15),
         "Equilibrio de arqueros y druidas",
         {"Flecha perforante: menos daño en JcJ", "Las raíces del druida duran un segundo más",
          "Nuevo indicador de tiempos de recarga"}});
    list.push_back({"2.13.0",
                    std::nullopt,
                    before(29),
                    "Gremios renovados",
                    {"Sedes de gremio con almacén compartido", "Hasta 80 miembros por gremio",
                     "Registro de actividad y rangos propios"}});
    // With no highlights, launcher_document omits the destacados member for this entry.
    list.push_back({"2.12.1", std::nullopt, before(47), "Mantenimiento del mundo Slow", {}});
    list.push_back({"2.12.0",
                    std::nullopt,
                    before(68),
                    "Pesca y cocina",
                    {"Tres zonas de pesca nuevas", "Recetas con bonificaciones temporales",
                     "Logros de cocina"}});
    list.push_back({"2.11.1", std::nullopt, before(90), "Arreglos tras el evento de invierno", {}});
    list.push_back(
        {"2.11.0",
         std::nullopt,
         before(104),
         "La Torre de Kestrune",
         {"Treinta pisos de dificultad creciente", "Armaduras de conjunto con efectos propios",
          "Recompensas semanales según el piso alcanzado", "Sala de trofeos del gremio"}});
    return list;
}

nlohmann::ordered_json launcher_document(const std::vector<Release>& releases) {
    // Created as an array explicitly, so that an empty list is written as [] and not as null.
    auto versiones = nlohmann::ordered_json::array();
    for (const Release& release : releases) {
        nlohmann::ordered_json entry;
        entry["version"] = release.version;
        // An empty optional leaves its key out instead of writing null.
        if (release.programada) entry["programada"] = *release.programada;
        if (release.fecha) entry["fecha"] = *release.fecha;
        entry["titulo"] = release.titulo;
        if (!release.destacados.empty()) entry["destacados"] = release.destacados;
        versiones.push_back(std::move(entry));
    }
    return {{"versiones", std::move(versiones)}};
}

// Scanning stops after the day, so text that follows the date is ignored: "2025-03-04T18:00" gives
// "4 de marzo de 2025", with the day's leading zero gone.
std::string spanish_date(const std::string& iso_date) {
    static constexpr std::array<const char*, 12> kMonths{
        "enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
        "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};
    int y = 0;
    unsigned m = 0, d = 0;
    // The month check also keeps the index m - 1 within the twelve names.
    if (std::sscanf(iso_date.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3 || m < 1 || m > 12) {
        return iso_date;
    }
    return std::to_string(d) + " de " + kMonths[m - 1] + " de " + std::to_string(y);
}

}  // namespace kestrune::devportal
