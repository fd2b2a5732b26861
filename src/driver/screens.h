// The fixed screens: banner, the two help pages, the information screen.
#pragma once

namespace kyt {

class Output;

void WriteBanner(Output& out);
void WriteUsagePage(Output& out);
void WriteGuruPage(Output& out);
void WriteInfoScreen(Output& out);

}  // namespace kyt
