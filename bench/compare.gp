# Chart of one bench/compare.sh run, called by that script:
#   gnuplot -e "data='chart.tsv'; panels='chart.tsv.gp'; out='run.png'" \
#       -e "heading='...'" bench/compare.gp
# Both files are written by bench/summarize.py --chart chart.tsv. panels sets
# `panels`, the number of panels, and for panel i: titleI, its title; highI,
# its highest figure or goal; goalsI, 1 when it draws goals. data
# holds one block per panel, two blank lines apart, a line per bar:
#   label<TAB>second label line<TAB>figure<TAB>1 for a shoal row, else 0<TAB>goal
# where goal is the figure shoal's bar must reach (or stay under), drawn as a
# red dash over the bar, or NaN for none.

load panels
columns = panels > 1 ? 2 : 1
rows = (panels + 1) / 2
set terminal pngcairo size 1400,(450 * rows) font "DejaVu Sans,11" noenhanced
set output out
set datafile separator "\t"
set style fill solid 0.85 border -1
set boxwidth 0.65
set grid ytics
set offsets 0.6, 0.6, 0, 0
set xtics scale 0
set key top left
set errorbars small
unset mouse

bar(shoal) = shoal > 0 ? 0xcc4c39 : 0x8a9bb0
label(x) = sprintf(x < 10 ? "%.2f" : x < 100 ? "%.1f" : "%.0f", x)
goaltitle(i) = value(sprintf("goals%d", i)) ? "title \"goal for shoal\"" : "notitle"
plotpanel(i) = sprintf("plot data index %d using 0:3:(bar($4)):xtic(strcol(1).\"\\n\".strcol(2)) with boxes lc rgb variable notitle, '' index %d using 0:3:(label($3)) with labels offset 0,0.8 notitle, '' index %d using 0:5:(0.4) with xerrorbars lc rgb \"#7a1c10\" lw 3 pt -1 %s", i, i, i, goaltitle(i))

set multiplot layout rows,columns title heading font ",13"
do for [i = 0:panels - 1] {
    set title value(sprintf("title%d", i))
    # the y axis reaches 18% over the highest bar or goal
    set yrange [0:value(sprintf("high%d", i)) * 1.18]
    eval plotpanel(i)
}
unset multiplot
