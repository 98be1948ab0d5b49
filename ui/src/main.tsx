import '@fontsource/bebas-neue/latin-400.css';
import './styles.css';
import { render } from 'preact';
import { Root } from './Root';

render(<Root />, document.getElementById('root')!);
